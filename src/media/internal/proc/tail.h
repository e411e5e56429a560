// Tail keeps the last bytes a tool wrote (its standard error, for the failure message). Used as an
// output sink of a child process; every operation takes its mutex, so the copying thread may write
// while another thread reads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace dovrik::media::proc {

class Tail final : public platform::OutputSink {
 public:
  // Keeps at most max bytes; 0 or less keeps 65,536.
  explicit Tail(long max = 0);

  // Appends and keeps only the most recent bytes; never fails, so the tool never sees a broken
  // pipe.
  void Write(std::string_view bytes) override;
  // A copy of the bytes kept.
  std::string String() const;
  // The kept text split at CR and LF, each line trimmed, empty ones dropped, in order.
  std::vector<std::string> Lines() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;  // guards buf_
  std::string buf_;
};

}  // namespace dovrik::media::proc
