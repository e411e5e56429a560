// The sink of one plugin download: progress straight to the task's reporter, resume states through
// a StateSaver. A save may take long (the store may be busy), and the process's output reader that
// delivers the states must never wait for one: it would hold every reply of that process.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/contracts.h"
#include "plugin/process.h"

namespace dovrik::plugin {

// Saves the newest resume state offered on a thread of its own; older pending states are dropped.
class StateSaver {
 public:
  explicit StateSaver(std::shared_ptr<core::Reporter> report);
  ~StateSaver() { Finish(); }
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  void Offer(std::string state);
  // Saves what is pending, then stops; later offers are dropped.
  void Finish();

 private:
  void Loop();

  std::shared_ptr<core::Reporter> report_;
  std::mutex mu_;  // guards pending_, done_
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  bool done_ = false;
  std::thread thread_;
};

// The sink a download registers: progress to report, states to saver. The sink shares the saver:
// the output reader may still be calling it after the download unregistered it and returned.
std::shared_ptr<TaskSink> DownloadSink(std::shared_ptr<core::Reporter> report,
                                       std::shared_ptr<StateSaver> saver);

}  // namespace dovrik::plugin
