// The loops that follow the settings and the network, and the task-log writer that stores task
// logs in batches so that logging never waits for the database.
#include <algorithm>

#include "bandwidth/manager.h"
#include "config/manager.h"
#include "core/json.h"
#include "engine/engine.h"
#include "engine/steady.h"
#include "security/redact.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr core::Duration kLogWriteTimeout = std::chrono::seconds(10);
constexpr size_t kLogSyncBatch = 2048;

int LevelRank(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "warn") return 2;
  if (level == "error") return 3;
  return 1;
}

}  // namespace

void Engine::WatchSettings(std::shared_ptr<core::Channel<core::Settings>> updates) {
  while (auto s = updates->Receive(core::Context::Background())) ApplySettings(*s);
}

void Engine::ApplySettings(const core::Settings& snapshot) {
  cur_.store(std::make_shared<const core::Settings>(snapshot));
  if (bw_) bw_->Refresh();
  core::Event ev;
  ev.type = core::kEventSettingsUpdated;
  ev.data = std::make_shared<const core::Json>(core::ToJson(config::ClientView(snapshot)));
  bus_->Publish(std::move(ev));
  Kick();
}

void Engine::WatchNetwork(std::shared_ptr<core::Channel<core::NetworkStatus>> updates) {
  while (auto status = updates->Receive(core::Context::Background())) {
    bool auto_resume = CurrentSettings()->automation.auto_resume_on_network;
    {
      std::lock_guard lock(mu_);
      bool back = !online_ && status->online;
      online_ = status->online;
      metered_ = status->metered;
      if (back && auto_resume) {
        for (auto& [id, en] : tasks_) {
          if (!en->run && en->t->status == core::Status::kWaiting &&
              en->t->wait_reason == core::WaitReason::kNetwork) {
            en->retry_at.reset();
          }
        }
      }
    }
    core::Event ev;
    ev.type = core::kEventNetwork;
    ev.data = std::make_shared<const core::Json>(core::ToJson(*status));
    bus_->Publish(std::move(ev));
    Kick();
  }
}

void Engine::TaskLogLine(const core::TaskID& id, std::string_view level, std::string_view message,
                         const core::StringMap& attrs) {
  std::string threshold = CurrentSettings()->privacy.log_level;
  if (threshold.empty()) threshold = "info";
  if (LevelRank(level) < LevelRank(threshold)) return;
  core::LogEntry line;
  line.time = Now();
  line.level = std::string(level);
  line.message = security::RedactString(message);
  line.task_id = id;
  for (const auto& [k, v] : attrs) {
    line.attrs[k] = security::IsSensitiveKey(k) ? "REDACTED" : security::RedactString(v);
  }
  bool queued;
  {
    std::lock_guard lock(log_mu_);
    queued = log_lines_.size() < kLogQueueSize;
    if (queued) log_lines_.push_back(line);
  }
  if (queued) {
    log_cv_.notify_all();
  } else {
    stats_.dropped_logs.fetch_add(1);
  }
  if (level == "warn" || level == "error") {
    log_.Log(level == "warn" ? core::Level::kWarn : core::Level::kError, line.message,
             {core::Attr("task", core::Value(id))});
  }
}

void Engine::WriteLogs(std::vector<core::LogEntry>& batch) {
  if (batch.empty()) return;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), Steady(kLogWriteTimeout));
  auto r = append_logs_(ctx, batch);
  cancel();
  if (!r) {
    log_.Warn("cannot store task logs",
              {core::Attr("lines", core::Value(static_cast<int64_t>(batch.size()))),
               core::Attr("error", core::Value(r.error().Message()))});
  }
  batch.clear();
}

void Engine::LogWriter(core::Context ctx) {
  log_running_.store(true);
  std::vector<core::LogEntry> batch;
  batch.reserve(kLogBatch);
  auto wake = ctx.OnDone([this] {
    { std::lock_guard lock(log_mu_); }
    log_cv_.notify_all();
  });
  auto next_tick = std::chrono::steady_clock::now() + Steady(log_tick_);
  std::unique_lock lock(log_mu_);
  for (;;) {
    log_cv_.wait_until(lock, next_tick, [&] {
      return ctx.IsDone() || !log_lines_.empty() || !log_syncs_.empty();
    });
    if (ctx.IsDone()) break;
    // Lines queued before a sync request go first, in batches of at most kLogBatch.
    if (!log_lines_.empty() && (log_syncs_.empty() || batch.size() < kLogBatch)) {
      batch.push_back(std::move(log_lines_.front()));
      log_lines_.pop_front();
      if (batch.size() >= kLogBatch) {
        lock.unlock();
        WriteLogs(batch);
        lock.lock();
      }
      continue;
    }
    if (!log_syncs_.empty()) {
      auto req = log_syncs_.front();
      log_syncs_.pop_front();
      req->accepted = true;
      while (!log_lines_.empty() && batch.size() < kLogSyncBatch) {
        batch.push_back(std::move(log_lines_.front()));
        log_lines_.pop_front();
      }
      lock.unlock();
      log_cv_.notify_all();  // the requester waits for its acceptance
      WriteLogs(batch);
      lock.lock();
      req->finished = true;
      log_cv_.notify_all();
      continue;
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick = std::chrono::steady_clock::now() + Steady(log_tick_);
      lock.unlock();
      WriteLogs(batch);
      lock.lock();
    }
  }
  lock.unlock();
  WriteLogs(batch);
  {
    // Waiting requesters see the writer gone and store the lines themselves.
    std::lock_guard guard(log_mu_);
    log_running_.store(false);
  }
  log_cv_.notify_all();
}

void Engine::DrainLogs() {
  std::vector<core::LogEntry> lines;
  {
    std::lock_guard lock(log_mu_);
    lines.assign(std::make_move_iterator(log_lines_.begin()),
                 std::make_move_iterator(log_lines_.end()));
    log_lines_.clear();
  }
  WriteLogs(lines);
}

void Engine::SyncLogs(const core::Context& ctx) {
  if (!log_running_.load()) {
    DrainLogs();
    return;
  }
  auto req = std::make_shared<LogSync>();
  auto deadline = std::chrono::steady_clock::now() + Steady(log_sync_wait_);
  auto wake = ctx.OnDone([this] {
    { std::lock_guard lock(log_mu_); }
    log_cv_.notify_all();
  });
  std::unique_lock lock(log_mu_);
  log_syncs_.push_back(req);
  log_cv_.notify_all();
  log_cv_.wait_until(lock, deadline, [&] {
    return req->accepted || ctx.IsDone() || !log_running_.load();
  });
  if (req->accepted) {
    // The same bound covers the write: a stuck store never holds a reader for long.
    log_cv_.wait_until(lock, deadline, [&] { return req->finished || ctx.IsDone(); });
    return;
  }
  auto it = std::find(log_syncs_.begin(), log_syncs_.end(), req);
  if (it != log_syncs_.end()) log_syncs_.erase(it);
  lock.unlock();
  if (ctx.IsDone()) return;
  // The writer stayed busy past the bound, or it stopped: store the queued lines here.
  DrainLogs();
}

}  // namespace dovrik::engine
