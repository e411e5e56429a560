// Test helpers of the engine: a private home with a real settings manager and a real SQLite store
// (with or without a secret cipher), an engine over them whose log is kept, and access to the
// engine's inner steps. Only tests and benchmarks include this file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/manager.h"
#include "config/settings_testing.h"
#include "core/errors.h"
#include "core/log.h"
#include "engine/engine.h"
#include "engine/internal/queue_book.h"
#include "engine/internal/runs.h"
#include "engine/internal/state.h"
#include "netx/factory.h"
#include "netx/proxy.h"
#include "platform/scoped_temp_dir.h"
#include "security/cipher.h"
#include "store/store.h"

namespace dovrik::engine {

// The background context, which tests pass where nothing cancels.
inline core::Context Bg() { return core::Context::Background(); }

struct EngineTesting {
  // The engine's inner state, which these steps reach.
  static internal::EngineState& S(Engine& e) { return *e.state_; }
  static const internal::EngineState& S(const Engine& e) { return *e.state_; }

  static void SetCloseTimeouts(Engine& e, core::Duration wait, core::Duration grace) {
    S(e).close_timeout_ = wait;
    S(e).close_grace_ = grace;
  }
  static void SetLogSink(Engine& e, TaskLogWriter::AppendFunc sink) {
    S(e).logs_->opts_.append = std::move(sink);
  }
  static void SetLogTiming(Engine& e, core::Duration tick, core::Duration sync_wait) {
    S(e).logs_->tick_ = tick;
    S(e).logs_->sync_wait_ = sync_wait;
  }
  static uint64_t StatsPasses(const Engine& e) { return S(e).ticker_->passes_.load(); }
  static std::shared_ptr<Entry> Live(Engine& e, const core::TaskID& id) {
    core::MutexLock lock(S(e).table_.mu());
    auto it = S(e).table_.tasks().find(id);
    return it == S(e).table_.tasks().end() ? nullptr : it->second;
  }
  // Holds the task's lock, as an operation on it does, until the returned function runs.
  static KeyedMutex::Unlock LockTask(Engine& e, const core::TaskID& id) {
    return S(e).table_.id_locks().Lock(id);
  }
  // Callers waiting for the task's lock.
  static int LockWaiters(Engine& e, const core::TaskID& id) {
    return S(e).table_.id_locks().Waiting(id);
  }
  // Adds a live entry for t (as if loaded from the store).
  // prepare, when given, sets up the entry before the engine can see it.
  static std::shared_ptr<Entry> AddLive(Engine& e, core::Task t,
                                        const std::function<void(Entry&)>& prepare = nullptr) {
    auto entry = std::make_shared<Entry>(std::make_unique<core::Task>(std::move(t)));
    if (prepare) prepare(*entry);
    core::MutexLock lock(S(e).table_.mu());
    S(e).table_.MakeLiveLocked(entry);
    return entry;
  }
  // Changes a live task under the engine lock, as every engine operation does.
  static void Change(Engine& e, Entry& entry, const std::function<void(core::Task&)>& fn) {
    core::MutexLock lock(S(e).table_.mu());
    fn(*entry.t);
    entry.Touch(S(e).Now());
  }
  static PersistItem Snapshot(Engine& e, const std::shared_ptr<Entry>& entry) {
    core::MutexLock lock(S(e).table_.mu());
    return PersistItem{.entry = entry, .t = entry->t->Clone(), .ver = entry->ver};
  }
  static core::Result<void> Persist(Engine& e, std::vector<PersistItem> items) {
    return S(e).writer_.Write(core::Context::Background(), std::move(items));
  }
  static core::Result<void> Flush(Engine& e) {
    return S(e).ticker_->Flush(core::Context::Background());
  }
  // A change batch as the scheduler makes one: fn changes the task under the engine lock and the
  // batch takes the change; the caller commits it (Commit(ctx) on the returned batch).
  static internal::ChangeBatch PassChange(Engine& e, const std::shared_ptr<Entry>& entry,
                                          const std::function<void(core::Task&)>& fn) {
    internal::ChangeBatch pass = S(e).persist_->Batch(S(e).Now());
    core::MutexLock lock(S(e).table_.mu());
    fn(*entry->t);
    pass.Changed(entry);
    return pass;
  }
  static void MarkRemoved(Engine& e, Entry& entry) { S(e).writer_.MarkRemoved(entry); }
  // Whether a group write of task records is under way.
  static bool GroupWriting(Engine& e) {
    core::MutexLock group(S(e).writer_.group_mu_);
    return S(e).writer_.group_writing_;
  }
  static bool CommitWithRunningWrite(Engine& e, internal::ChangeBatch& pass) {
    return S(e).persist_->CommitWithRunningWrite(pass);
  }
  // Starts body as the entry's run on a task thread of the engine.
  static std::shared_ptr<RunCtl> Launch(Engine& e, const std::shared_ptr<Entry>& entry,
                                        std::function<void(std::shared_ptr<RunCtl>)> body) {
    core::MutexLock lock(S(e).table_.mu());
    return S(e).runs_->LaunchLocked(entry, std::move(body));
  }
  // The ids of the running index, and of the live entries that have a run: the same when the
  // index is right.
  static std::pair<std::vector<core::TaskID>, std::vector<core::TaskID>> Runs(Engine& e) {
    core::MutexLock lock(S(e).table_.mu());
    std::pair<std::vector<core::TaskID>, std::vector<core::TaskID>> out;
    for (const auto& [id, entry] : S(e).table_.running()) out.first.push_back(entry->id);
    for (const auto& [id, entry] : S(e).table_.tasks()) {
      if (entry->run) out.second.push_back(entry->id);
    }
    return out;
  }
  static void ForEachLive(Engine& e, const std::function<void(const std::shared_ptr<Entry>&)>& fn) {
    S(e).table_.ForEach(fn);
  }
  static constexpr size_t kLiveSlice = internal::LiveTable::kSlice;
  static void SetLetRequestsIn(Engine& e, core::Duration most) {
    S(e).table_.let_requests_in_ = most;
  }
  static int RequestsWaiting(Engine& e) { return S(e).table_.requests_waiting_.load(); }
  static void WithLock(Engine& e, const std::function<void()>& fn) {
    core::MutexLock lock(S(e).table_.mu());
    fn();
  }
  static core::Time Pass(Engine& e) {
    return S(e).scheduler_->SchedulePass(core::Context::Background());
  }
  // Runs fn while no scheduling pass runs or starts, so that the scheduler's own loop, running
  // late on a busy machine, cannot start a task from half of what fn sets up.
  static void WithoutPasses(Engine& e, const std::function<void()>& fn) {
    core::MutexLock lock(S(e).scheduler_->pass_mu());
    fn();
  }
  static core::WaitReason EffectiveHold(Engine& e, const core::Task& t) {
    core::MutexLock lock(S(e).table_.mu());
    return S(e).scheduler_->EffectiveHoldLocked(t);
  }
  static void ReleaseQueueHold(Engine& e, const std::string& id) {
    S(e).book_->ReleaseQueueHold(id);
  }
  static core::Result<void> Recover(Engine& e) { return S(e).Recover(core::Context::Background()); }
  static void TaskLog(Engine& e, const core::TaskID& id, std::string_view level,
                      std::string_view message, const core::StringMap& attrs = {}) {
    S(e).TaskLogLine(id, level, message, attrs);
  }
  static void SyncLogs(Engine& e, const core::Context& ctx) { S(e).logs_->Sync(ctx); }
  static int64_t DroppedLogs(Engine& e) { return S(e).logs_->Dropped(); }
  static std::tuple<std::string, int64_t, int64_t, int64_t> Baseline(Engine& e) {
    core::MutexLock lock(S(e).stats_.mu_);
    return {S(e).stats_.today_, S(e).stats_.today_down_, S(e).stats_.today_up_,
            S(e).stats_.total_down_};
  }
  static std::shared_ptr<const core::Settings> Current(Engine& e) { return S(e).CurrentSettings(); }
  // Changes the settings and waits (bounded) until the engine published them as current.
  static void UpdateSettings(Engine& e, config::Manager& m,
                             const std::function<void(core::Settings&)>& fn) {
    auto sub = S(e).Status().Events().Subscribe(256);
    auto r = m.Update([&](core::Settings& s) -> core::Result<void> {
      fn(s);
      return {};
    });
    if (r) {
      while (auto ev =
                 sub.events->ReceiveFor(core::Context::Background(), std::chrono::seconds(10))) {
        if ((*ev)->type == core::kEventSettingsUpdated) break;
      }
    }
    sub.cancel();
  }
  // The network state as the network watcher would set it.
  static void SetNetwork(Engine& e, bool online, bool metered) {
    {
      core::MutexLock lock(S(e).table_.mu());
      S(e).scheduler_->SetNetworkLocked(online, metered);
    }
    S(e).scheduler_->Kick();
  }
  static void Sort(Engine& e, std::vector<std::shared_ptr<Entry>>& candidates) {
    core::MutexLock lock(S(e).table_.mu());
    S(e).scheduler_->SortCandidates(candidates);
  }
  // What the scheduler's index holds once brought up to date, and the same made afresh from the
  // live table: the queued ids in the order they are considered, the queued ones considered past
  // a full limit, the waiting or scheduled ids, and the ids with dependencies.
  struct IndexView {
    std::vector<core::TaskID> queued, special, waking, deps;
    bool keys_own = true;  // each queued key names its entry's own id
    bool operator==(const IndexView&) const = default;
  };
  static std::pair<IndexView, IndexView> ScheduleIndexes(Engine& e) {
    auto& sched = *S(e).scheduler_;
    auto& table = S(e).table_;
    core::MutexLock lock(table.mu());
    sched.index_.Update(table, *S(e).book_);
    std::pair<IndexView, IndexView> out;
    for (const auto& [key, entry] : sched.index_.Queued()) {
      out.first.queued.push_back(entry->id);
      if (key.id.data() != entry->id.data()) out.first.keys_own = false;
    }
    for (const auto& [key, entry] : sched.index_.Special()) {
      out.first.special.push_back(entry->id);
      if (key.id.data() != entry->id.data()) out.first.keys_own = false;
    }
    for (const auto& [id, entry] : sched.index_.Waking()) out.first.waking.push_back(id);
    for (const auto& [id, entry] : sched.index_.WithDeps()) out.first.deps.push_back(id);
    std::vector<std::shared_ptr<Entry>> queued;
    for (const auto& [id, entry] : table.tasks()) {
      const core::Status st = entry->t->status;
      if (!entry->run && st == core::Status::kQueued) queued.push_back(entry);
      if (!entry->run && (st == core::Status::kScheduled || st == core::Status::kWaiting)) {
        out.second.waking.push_back(entry->id);
      }
      if (!entry->t->depends_on.empty()) out.second.deps.push_back(entry->id);
    }
    sched.SortCandidates(queued);
    for (const auto& entry : queued) {
      out.second.queued.push_back(entry->id);
      if (entry->force || entry->reconnect || !entry->t->depends_on.empty() ||
          S(e).book_->FindLocked(entry->t->queue_id) == nullptr) {
        out.second.special.push_back(entry->id);
      }
    }
    return out;
  }
  static void SetCheckSpace(Engine& e, internal::Scheduler::SpaceCheck fn) {
    S(e).scheduler_->check_space_ = std::move(fn);
  }
  static void SetJitter(Engine& e, decltype(internal::Runs::jitter_) fn) {
    S(e).runs_->jitter_ = std::move(fn);
  }
  static core::Duration Backoff(Engine& e, int64_t attempt, const core::TaskError& err) {
    return S(e).runs_->Backoff(attempt, err, *S(e).CurrentSettings());
  }
  static core::GlobalStats ComputeStats(Engine& e) {
    S(e).ticker_->RefreshTermCounts(core::Context::Background());
    return S(e).ticker_->ComputeStats();
  }  // The statistics counted afresh over every live task, past what the last count kept.
  static core::GlobalStats FreshStats(Engine& e) {
    {
      core::MutexLock lock(S(e).table_.mu());
      S(e).ticker_->counted_at_ = ~uint64_t{0};
    }
    return S(e).ticker_->ComputeStats();
  }

  static void Tick(Engine& e) {
    S(e).ticker_->TrailingProgress();
    S(e).ticker_->CheckSlowServers();
  }
  static core::Result<void> FlushDays(Engine& e) {
    return S(e).stats_.FlushDays(core::Context::Background());
  }
  static void AddDown(Engine& e, int64_t bytes, const std::string& category,
                      const std::string& domain, core::Time at) {
    S(e).stats_.AddDown(bytes, category, domain, at);
  }
  // Replaces the engine's current settings with a changed copy, past the settings validator.
  static void Override(Engine& e, const std::function<void(core::Settings&)>& fn) {
    core::Settings s = *S(e).CurrentSettings();
    fn(s);
    config::testing::StoreUnchecked(*S(e).cfg_, std::move(s));
  }
  static void MarkTermDirty(Engine& e) {
    core::MutexLock lock(S(e).table_.mu());
    S(e).ticker_->TermsChangedLocked();
  }
  static void PushSample(Engine& e, const core::SpeedSample& s) { S(e).stats_.PushSample(s); }
  static size_t PendingDayKeys(Engine& e) {
    core::MutexLock lock(S(e).stats_.mu_);
    return S(e).stats_.acc_.size();
  }
  static bool Online(Engine& e) {
    core::MutexLock lock(S(e).table_.mu());
    return S(e).scheduler_->OnlineLocked();
  }
};

// The field and message of a validation error, or a marker and the text of any other error.
inline std::pair<std::string, std::string> FieldAndMessage(const core::Error& err) {
  auto v = core::As<core::ValidationError>(err);
  if (!v) return {"<not a validation error>", err.Message()};
  return {v->field, v->message};
}

// A preparer made of a function, for tests of what preparers may do.
class FnPreparer : public core::Preparer {
 public:
  using Fn = std::function<core::Result<void>(core::Task&, const core::AddRequest*)>;
  FnPreparer(std::string name, int order, Fn fn)
      : name_(std::move(name)), order_(order), fn_(std::move(fn)) {}
  std::string Name() const override { return name_; }
  int Order() const override { return order_; }
  core::Result<void> Prepare(const core::Context&, core::Task& t,
                             const core::AddRequest* r) override {
    return fn_(t, r);
  }

 private:
  std::string name_;
  int order_;
  Fn fn_;
};

// The events already queued for sub whose type begins with prefix ("task.", "queue."), in order;
// the periodic statistics and the rest are left out.
inline std::vector<core::EventPtr> DrainEvents(core::Subscription& sub, std::string_view prefix) {
  std::vector<core::EventPtr> out;
  while (auto ev = sub.events->TryReceive()) {
    if (std::string_view((*ev)->type).starts_with(prefix)) out.push_back(*ev);
  }
  return out;
}

// A home for one engine: settings manager, store and engine, all real.
class EngineHome {
 public:
  EngineHome()
      : paths{tmp.Path("config"), tmp.Path("data"), tmp.Path("cache"), tmp.Path("logs")} {
    std::filesystem::create_directories(paths.data);
    settings = config::Manager::Load(paths, {config::WithLogger(quiet),
                                             config::WithDefaultDownloadDir(tmp.Path("dl")),
                                             config::WithHome(tmp.Path())})
                   .value();
  }

  // Opens (or reopens) the store; with_cipher false gives a store that refuses secrets.
  store::Store& OpenStore(bool with_cipher = true) {
    store.reset();
    std::shared_ptr<core::SecretCipher> cipher;
    if (with_cipher) cipher = security::NewCipher(std::string(32, 'k')).value();
    store = store::Store::Open(core::Context::Background(), paths.data + "/dovrik.db",
                               {.cipher = cipher, .logger = core::Logger()})
                .value();
    return *store;
  }

  // Stops the queue main in the store, so that a started engine runs none of the tasks added to
  // it (their hosts are often made up, and tests reach nothing but loopback).
  void StopMainQueue() {
    if (!store) OpenStore();
    auto main = store->Queues().GetQueue(core::Context::Background(), "main");
    if (!main) return;
    main->stopped = true;
    (void)store->Queues().SaveQueue(core::Context::Background(), *main);
  }

  // An environment with the real HTTP client over these settings, without the system's proxy.
  core::Env HTTPEnv() const {
    auto current = [m = settings.get()] {
      return std::make_shared<const core::Settings>(m->Get());
    };
    core::Env env{.data_dir = paths.data, .version = "test"};
    env.settings = current;
    env.http = netx::NewFactory(
        {.settings = current, .version = "test", .load_system_proxy = netx::NoSystemProxy});
    return env;
  }

  std::unique_ptr<Engine> NewEngine(Options extra = {}) {
    if (!store) OpenStore();
    extra.store = store.get();
    extra.settings = settings.get();
    if (!extra.env) extra.env = core::Env{.data_dir = paths.data, .version = "test"};
    extra.logger = logger;  // the lines the tests read
    if (!extra.clock) extra.clock = &clock;
    extra.paths = paths;
    return Engine::New(std::move(extra)).value();
  }

  // Lines of the engine log holding text.
  size_t LogCount(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : writer->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  platform::ScopedTempDir tmp{"dovrik-engine"};
  config::Paths paths;
  core::Logger quiet;
  std::unique_ptr<config::Manager> settings;
  std::unique_ptr<store::Store> store;
  std::shared_ptr<core::MemoryWriter> writer = std::make_shared<core::MemoryWriter>();
  core::Logger logger{core::NewJSONHandler(writer, {.level = core::Level::kDebug})};
  core::FakeClock clock;
};

}  // namespace dovrik::engine
