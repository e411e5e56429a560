// The task-log writer: task-log lines are queued without waiting and stored in batches by one
// loop, so that logging never waits for the database; a reader syncs first and then sees every
// line logged before it asked. The engine owns one and runs Run as one of its loops.
//
// Thread-safety: Add, Sync and Drain may be called from any thread, Add also under the engine's
// mu_. mu_ here is taken alone or innermost under the engine's locks; the store is never called
// under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/system_info.h"
#include "core/task.h"

namespace dovrik::engine {

class TaskLogWriter {
 public:
  // Stores one batch of lines (the store's AppendLogs); a seam for tests.
  using AppendFunc =
      std::function<core::Result<void>(const core::Context&, const std::vector<core::LogEntry>&)>;

  struct Options {
    AppendFunc append;                   // required
    core::Logger log;                    // warnings, errors and failed writes
    const core::Clock* clock = nullptr;  // required; outlives the writer
    // The privacy.logLevel in force: lines below it are dropped.
    std::function<std::string()> threshold;
  };

  explicit TaskLogWriter(Options options) : opts_(std::move(options)) {}
  TaskLogWriter(const TaskLogWriter&) = delete;
  TaskLogWriter& operator=(const TaskLogWriter&) = delete;

  // Queues a task-log line without waiting: filtered by the threshold, redacted; dropped and
  // counted when the queue is full; warnings and errors also go to the log.
  void Add(const core::TaskID& id, std::string_view level, std::string_view message,
           const core::StringMap& attrs = {});
  // From here on a Sync waits for Run instead of storing the queue itself; called before Run's
  // thread starts, so that a sync asked meanwhile is not stored as one large batch.
  void MarkRunning() { running_.store(true); }
  // The writing loop: batches of at most kBatch, a sync's lines at once, the rest each tick;
  // returns once ctx ends, after storing its batch.
  void Run(core::Context ctx);
  // Returns once the lines queued before the call reached the store, at most after the sync wait
  // (5 s); when the writer is busy past it, or not running, the caller stores the queue itself.
  void Sync(const core::Context& ctx);
  // Stores every queued line on the caller's thread (the last step of shutdown).
  void Drain();
  // Lines dropped because the queue was full.
  int64_t Dropped() const { return dropped_.load(); }

 private:
  friend struct EngineTesting;

  // A request of Sync: accepted by the writer, then done once its lines reached the store.
  struct SyncRequest {  // guarded by mu_
    bool accepted = false;
    bool finished = false;
  };

  static constexpr size_t kQueueSize = 2048;
  static constexpr size_t kBatch = 128;

  void Write(std::vector<core::LogEntry>& batch);

  // Set at construction (the timings and the sink also by tests before Start).
  Options opts_;
  core::Duration tick_ = std::chrono::milliseconds(250);
  core::Duration sync_wait_ = std::chrono::seconds(5);

  // A queue of our own rather than a Channel: the writer waits for a line, a sync request, its
  // tick or its context at once.
  core::Mutex mu_;
  core::CondVar cv_;
  std::deque<core::LogEntry> lines_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<SyncRequest>> syncs_ GUARDED_BY(mu_);
  std::atomic<bool> running_{false};
  std::atomic<int64_t> dropped_{0};
};

}  // namespace dovrik::engine
