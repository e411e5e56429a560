// The task-log writer's queue, its loop and the syncs of readers.
#include "engine/task_log_writer.h"

#include <algorithm>

#include "engine/steady.h"
#include "security/redact.h"

namespace dovrik::engine {
namespace {

constexpr core::Duration kLogWriteTimeout = std::chrono::seconds(10);
constexpr size_t kLogSyncBatch = 2048;

// Any other name, "info" included, ranks 1, for a line as for the threshold: under "warn" (2) an
// "info" line is dropped and an "error" line (3) passes.
int LevelRank(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "warn") return 2;
  if (level == "error") return 3;
  return 1;
}

}  // namespace

void TaskLogWriter::Add(const core::TaskID& id, std::string_view level, std::string_view message,
                        const core::StringMap& attrs) {
  std::string threshold = opts_.threshold ? opts_.threshold() : std::string();
  if (threshold.empty()) threshold = "info";
  // Leaving here also skips the log call at the end, so under "error" a warning reaches neither
  // the queue nor the log.
  if (LevelRank(level) < LevelRank(threshold)) return;
  core::LogEntry line;
  line.time = opts_.clock->Now();
  line.level = std::string(level);
  line.message = security::RedactString(message);
  line.task_id = id;
  for (const auto& [k, v] : attrs) {
    line.attrs[k] = security::IsSensitiveKey(k) ? "REDACTED" : security::RedactString(v);
  }
  bool queued;
  {
    core::MutexLock lock(mu_);
    queued = lines_.size() < kQueueSize;
    // Copied, not moved: line.message is read again below, after the lock is released.
    if (queued) lines_.push_back(line);
  }
  if (queued) {
    cv_.NotifyAll();
  } else {
    dropped_.fetch_add(1);
  }
  // Runs for a line the full queue refused as well, so a dropped warning still shows in the log.
  if (level == "warn" || level == "error") {
    opts_.log.Log(level == "warn" ? core::Level::kWarn : core::Level::kError, line.message,
                  {core::Attr("task", core::Value(id))});
  }
}

// Empties the batch even when the store fails: those lines are reported once and not retried.
// Callers must not hold mu_. The context is its own, so Run can still store its last batch after
// its ctx has ended.
void TaskLogWriter::Write(std::vector<core::LogEntry>& batch) {
  if (batch.empty()) return;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), Steady(kLogWriteTimeout));
  auto r = opts_.append(ctx, batch);
  cancel();
  if (!r) {
    opts_.log.Warn("cannot store task logs",
                   {core::Attr("lines", core::Value(static_cast<int64_t>(batch.size()))),
                    core::Attr("error", core::Value(r.error().Message()))});
  }
  batch.clear();
}

void TaskLogWriter::Run(core::Context ctx) {
  running_.store(true);
  std::vector<core::LogEntry> batch;
  batch.reserve(kBatch);
  // Taking and releasing mu_ before the notify closes a gap: otherwise ctx could end after the
  // loop tested it but before it slept, and the wake-up would be lost until the tick.
  auto wake = ctx.OnDone([this] {
    { core::MutexLock lock(mu_); }
    cv_.NotifyAll();
  });
  auto next_tick = std::chrono::steady_clock::now() + Steady(tick_);
  core::MutexLock lock(mu_);
  for (;;) {
    cv_.WaitUntil(lock, next_tick, [&]() REQUIRES(mu_) {  // the wait calls this with mu_ held again
      return ctx.IsDone() || !lines_.empty() || !syncs_.empty();
    });
    // Lines still in lines_ stay there for Drain; only those already moved to the batch are
    // written below.
    if (ctx.IsDone()) break;
    // Lines queued before a sync request go first, in batches of at most kBatch.
    if (!lines_.empty() && (syncs_.empty() || batch.size() < kBatch)) {
      batch.push_back(std::move(lines_.front()));
      lines_.pop_front();
      if (batch.size() >= kBatch) {
        lock.Unlock();
        Write(batch);
        lock.Lock();
      }
      continue;
    }
    if (!syncs_.empty()) {
      auto req = syncs_.front();
      syncs_.pop_front();
      // Set under the same hold of mu_ as the pop, so Sync finds its request either still queued
      // or accepted.
      req->accepted = true;
      while (!lines_.empty() && batch.size() < kLogSyncBatch) {
        batch.push_back(std::move(lines_.front()));
        lines_.pop_front();
      }
      lock.Unlock();
      cv_.NotifyAll();  // the requester waits for its acceptance
      Write(batch);
      lock.Lock();
      // Set after a failed write too: it tells the requester that the attempt has ended, not that
      // it succeeded.
      req->finished = true;
      cv_.NotifyAll();
      continue;
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      // Counted from now, so ticks missed during a slow write are not made up.
      next_tick = std::chrono::steady_clock::now() + Steady(tick_);
      lock.Unlock();
      Write(batch);
      lock.Lock();
    }
  }
  lock.Unlock();
  Write(batch);
  {
    // Waiting requesters see the writer gone and store the lines themselves.
    core::MutexLock guard(mu_);
    running_.store(false);
  }
  cv_.NotifyAll();
}

// Takes the whole queue under the lock and writes it after, as one batch that can hold up to
// kQueueSize lines, not kBatch.
void TaskLogWriter::Drain() {
  std::vector<core::LogEntry> lines;
  {
    core::MutexLock lock(mu_);
    lines.assign(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
  }
  Write(lines);
}

void TaskLogWriter::Sync(const core::Context& ctx) {
  if (!running_.load()) {
    Drain();
    return;
  }
  // Shared, because the writer may still set finished after this call has timed out and returned.
  auto req = std::make_shared<SyncRequest>();
  auto deadline = std::chrono::steady_clock::now() + Steady(sync_wait_);
  auto wake = ctx.OnDone([this] {
    { core::MutexLock lock(mu_); }
    cv_.NotifyAll();
  });
  core::MutexLock lock(mu_);
  syncs_.push_back(req);
  cv_.NotifyAll();
  cv_.WaitUntil(lock, deadline, [&] { return req->accepted || ctx.IsDone() || !running_.load(); });
  if (req->accepted) {
    // The same bound covers the write: a stuck store never holds a reader for long.
    cv_.WaitUntil(lock, deadline, [&] { return req->finished || ctx.IsDone(); });
    return;
  }
  auto it = std::find(syncs_.begin(), syncs_.end(), req);
  if (it != syncs_.end()) syncs_.erase(it);
  lock.Unlock();
  // A cancelled caller writes nothing; the lines stay queued for the writer or a later Drain.
  if (ctx.IsDone()) return;
  // The writer stayed busy past the bound, or it stopped: store the queued lines here.
  Drain();
}

}  // namespace dovrik::engine
