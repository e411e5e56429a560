// The service's upkeep thread: one step a second until its context ends or it is stopped. It never
// starts once the client host is closed, so a loop stopped by Close stays stopped.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "core/context.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "protocol/torrent/internal/client_host.h"

namespace dovrik::torrent {

class UpkeepLoop {
 public:
  explicit UpkeepLoop(const ClientHost& client) : client_(client) {}
  ~UpkeepLoop() { Stop(); }
  UpkeepLoop(const UpkeepLoop&) = delete;
  UpkeepLoop& operator=(const UpkeepLoop&) = delete;

  // Starts the thread once.
  void Start(const core::Context& ctx, std::function<void()> step) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (thread_.joinable() || client_.Closed()) return;
    auto [loop_ctx, cancel] = core::WithCancel(ctx);
    cancel_ = cancel;
    thread_ = std::thread([loop_ctx = loop_ctx, step = std::move(step)] {
      while (!loop_ctx.WaitFor(std::chrono::seconds(1))) step();
    });
  }
  void Stop() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  const ClientHost& client_;
  core::Mutex mu_ ACQUIRED_BEFORE(client_.mu());
  std::thread thread_ GUARDED_BY(mu_);
  core::CancelFunc cancel_ GUARDED_BY(mu_);
};

}  // namespace dovrik::torrent
