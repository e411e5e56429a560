// The one thread of a downloader that runs the periodic reports of the transfers that have no
// thread of their own for them: a single stream, and a segmented transfer while the thread that
// runs it is its only connection. Each such transfer then costs no thread start of its own, yet
// reports on time while its connection waits for a host slot, an answer or the next bytes.
//
// Thread-safe. The functions run one after another on the ticker's thread: each must be quick and
// never wait on a disk or the store, since every other transfer's reports wait behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace dovrik::httpdl {

class Ticker {
 public:
  struct Entry;

  // Ends the calls of one function: once the handle is reset or destroyed the function is not
  // running and is not called again. Never reset it from the function itself.
  class Handle {
   public:
    Handle() = default;
    Handle(Ticker* ticker, std::unique_ptr<Entry> entry);
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    ~Handle();
    void Reset();

   private:
    Ticker* ticker_ = nullptr;
    std::unique_ptr<Entry> entry_;
  };

  Ticker() = default;
  // Stops the thread; every handle must be gone by then.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Calls fn every period, the first time a period from now; a call that comes late is not made
  // up for. Starts the thread on first use.
  [[nodiscard]] Handle Every(core::Duration period, std::function<void()> fn);

 private:
  void Loop(const std::stop_token& stop);
  void Remove(const Entry* entry);

  std::mutex mu_;                     // guards entries_, running_, changed_, thread_
  std::condition_variable_any wake_;  // an entry added, or the stop
  std::condition_variable idle_;      // a call returned
  std::vector<Entry*> entries_;
  const Entry* running_ = nullptr;
  bool changed_ = false;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace dovrik::httpdl
