#include "engine/engine.h"

#include <algorithm>

#include "bandwidth/manager.h"
#include "config/manager.h"
#include "core/errors.h"
#include "core/text.h"
#include "engine/internal/queue_book.h"
#include "engine/internal/runs.h"
#include "engine/internal/state.h"
#include "engine/internal/status_board.h"
#include "engine/internal/task_contents_desk.h"
#include "netx/monitor.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/options.h"
#include "security/redacting_handler.h"
#include "segfile/part_file.h"
#include "store/store.h"

namespace dovrik::engine {

internal::EngineState::EngineState(store::Store* store, std::shared_ptr<core::Downloader> http,
                                  std::string_view commit)
    : hooks_(std::move(http), commit),
      writer_(store, log_),
      stats_(store),
      book_(std::make_unique<internal::QueueBook>(*this, table_)),
      board_(std::make_unique<internal::StatusBoard>(*this)),
      desk_(std::make_unique<internal::TaskContentsDesk>(*this)) {}

core::TaskContents& internal::EngineState::Contents() { return *desk_; }
core::QueueControl& internal::EngineState::Queues() { return *book_; }
core::EngineStatus& internal::EngineState::Status() { return *board_; }
core::Holder& internal::EngineState::Holds() { return *book_; }

Engine::Engine(std::unique_ptr<internal::EngineState> state) : state_(std::move(state)) {}
Engine::~Engine() = default;

core::Result<std::unique_ptr<Engine>> Engine::New(Options options) {
  auto state = internal::EngineState::New(std::move(options));
  if (!state) return core::Fail(state.error());
  return std::unique_ptr<Engine>(new Engine(std::move(*state)));
}

Registry& Engine::Hooks() { return state_->Hooks(); }
core::Result<void> Engine::Start(const core::Context& ctx) { return state_->Start(ctx); }
core::Result<void> Engine::Close() { return state_->Close(); }
core::TaskContents& Engine::Contents() { return state_->Contents(); }
core::QueueControl& Engine::Queues() { return state_->Queues(); }
core::EngineStatus& Engine::Status() { return state_->Status(); }
core::Holder& Engine::Holds() { return state_->Holds(); }
core::Result<core::Task> Engine::AddTask(const core::Context& ctx,
                                         const core::AddRequest& request) {
  return state_->AddTask(ctx, request);
}
core::Result<core::BatchAddResult> Engine::AddTasks(const core::Context& ctx,
                                                    const core::BatchAddRequest& request) {
  return state_->AddTasks(ctx, request);
}
core::Result<core::Task> Engine::GetTask(const core::TaskID& id) { return state_->GetTask(id); }
core::Result<core::TaskPage> Engine::ListTasks(const core::TaskFilter& filter) {
  return state_->ListTasks(filter);
}
core::Result<void> Engine::StartTask(const core::TaskID& id) { return state_->StartTask(id); }
core::Result<void> Engine::PauseTask(const core::TaskID& id) { return state_->PauseTask(id); }
core::Result<void> Engine::ResumeTask(const core::TaskID& id) { return state_->ResumeTask(id); }
core::Result<void> Engine::RestartTask(const core::TaskID& id) { return state_->RestartTask(id); }
core::Result<void> Engine::RemoveTask(const core::TaskID& id, const core::RemoveOptions& options) {
  return state_->RemoveTask(id, options);
}
core::Result<core::Task> Engine::UpdateTask(const core::Context& ctx, const core::TaskID& id,
                                            const core::TaskPatch& patch) {
  return state_->UpdateTask(ctx, id, patch);
}
core::Result<void> Engine::PauseAll() { return state_->PauseAll(); }
core::Result<void> Engine::ResumeAll() { return state_->ResumeAll(); }
core::Result<core::BulkActionResult> Engine::Bulk(const core::Context& ctx,
                                                  const core::BulkActionRequest& request) {
  return state_->Bulk(ctx, request);
}
core::Result<core::ProbeResult> Engine::Probe(const core::Context& ctx,
                                              const core::ProbeRequest& request) {
  return state_->Probe(ctx, request);
}
size_t Engine::LiveCount() const { return state_->LiveCount(); }
core::Result<int64_t> Engine::PurgeHistory(const core::Context& ctx, core::Time cutoff) {
  return state_->PurgeHistory(ctx, cutoff);
}

core::Result<std::unique_ptr<internal::EngineState>> internal::EngineState::New(Options options) {
  if (options.store == nullptr)
    return core::Fail(core::Error::New("engine: Options.Store is required"));
  if (options.settings == nullptr) {
    return core::Fail(core::Error::New("engine: Options.Settings is required"));
  }
  if (!options.env) return core::Fail(core::Error::New("engine: Options.Env is required"));

  auto e = std::make_unique<EngineState>(
      options.store, options.http ? std::move(options.http) : httpdl::New(), options.commit);
  e->store_ = options.store;
  e->cfg_ = options.settings;
  e->env_ = *options.env;
  e->bw_ = std::move(options.bandwidth);
  e->mon_ = options.monitor;
  e->clock_ = options.clock != nullptr ? options.clock : &core::SystemClock();

  e->log_ = core::Logger(security::NewRedactingHandler(options.logger.handler()), e->clock_)
                .With({core::Attr("component", core::Value("engine"))});

  e->version_ = !options.version.empty() ? options.version : e->env_.version;
  e->paths_ = options.paths;
  if (e->paths_.data.empty()) e->paths_.data = e->env_.data_dir;
  e->bus_ = std::make_unique<core::Bus>(*e->clock_);
  e->persist_ = std::make_unique<Persistence>(e->table_, e->writer_, *e->bus_);

  store::Store* st = e->store_;
  EngineState* raw = e.get();
  e->logs_ = std::make_unique<TaskLogWriter>(TaskLogWriter::Options{
      .append =
          [st](const core::Context& ctx, const std::vector<core::LogEntry>& lines) {
            return st->Logs().AppendLogs(ctx, lines);
          },
      .log = e->log_,
      .clock = e->clock_,
      .threshold = [raw] { return raw->CurrentSettings()->privacy.log_level; },
  });
  e->check_space_ = [](const std::string& path, int64_t need) {
    return segfile::CheckFreeSpace(path, need);
  };
  std::tie(e->fin_ctx_, e->fin_cancel_) = core::WithCancel(core::Context::Background());
  e->runs_ = std::make_unique<Runs>(
      Runs::Parts{
          .table = e->table_,
          .writer = e->writer_,
          .persist = *e->persist_,
          .hooks = e->hooks_,
          .logs = *e->logs_,
          .stats = e->stats_,
          .temp = e->temp_,
          .store = *e->store_,
          .cfg = *e->cfg_,
          .clock = *e->clock_,
          .env = e->env_,
          .log = e->log_,
          .bandwidth = e->bw_.get(),
          .monitor = e->mon_,
          .check_space = e->check_space_,
          .base_ctx = e->base_ctx_,
          .cancel = e->cancel_,
          .fin_ctx = e->fin_ctx_,
          .closing = e->closing_,
      },
      *e);
  return e;
}

internal::EngineState::~EngineState() {
  (void)Close();
  if (runs_) runs_->Wait();
  if (sched_thread_.joinable()) sched_thread_.join();
}

// Lifecycle.

core::Result<void> internal::EngineState::CheckOpen() const {
  if (closing_.load()) return core::Fail(core::ErrClosed);
  return {};
}

size_t internal::EngineState::LiveCount() const {
  core::MutexLock lock(table_.mu());
  return table_.tasks().size();
}

core::Result<void> internal::EngineState::Start(const core::Context& ctx) {
  core::MutexLock life(life_mu_);
  if (closing_.load()) return core::Fail(core::ErrClosed);
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) {
    return core::Fail(core::Annotate(core::ErrInvalidState, "engine already started"));
  }
  {
    core::MutexLock lock(table_.mu());
    started_at_ = Now();
  }
  if (auto r = Recover(ctx); !r) {
    started_.store(false);
    return r;
  }
  core::Context sched_ctx = core::Context::Background();
  core::Context base = core::Context::Background();
  {
    core::MutexLock lock(table_.mu());
    std::tie(base_ctx_, cancel_) = core::WithCancel(ctx);
    std::tie(sched_ctx, sched_cancel_) = core::WithCancel(base_ctx_);
    base = base_ctx_;
  }
  sched_done_ = std::make_shared<DoneSignal>();

  unsubs_.push_back(cfg_->Watch(config::Hook::kEngine,
                                [this](const auto& snapshot) { ApplySettings(snapshot); }));
  if (bw_) {
    unsubs_.push_back(
        cfg_->Watch(config::Hook::kBandwidth, [bw = bw_](const auto&) { bw->Refresh(); }));
  }

  if (mon_ != nullptr) {
    auto [queue, unsub] = mon_->Subscribe();
    unsubs_.push_back(unsub);
    core::NetworkStatus status = mon_->Status();
    {
      core::MutexLock lock(table_.mu());
      online_ = status.online;
      metered_ = status.metered;
    }
    loops_.Go([this, q = queue] { WatchNetwork(q); });
  }

  // Running from here on, so that a sync asked before the writer's thread runs waits for it
  // instead of storing the queue in one batch itself.
  logs_->MarkRunning();
  loops_.Go([this, base] { logs_->Run(base); });
  loops_.Go([this, base, started = clock_->Steady()] { StatsLoop(base, started); });
  sched_thread_ = std::thread([this, sched_ctx, done = sched_done_] {
    SchedulerLoop(sched_ctx);
    done->Close();
  });
  log_.Info("engine started",
            {core::Attr("version", core::Value(version_)),
             core::Attr("liveTasks", core::Value(static_cast<int64_t>(LiveCount())))});
  return {};
}

core::Result<void> internal::EngineState::Close() {
  std::call_once(close_once_, [this] {
    auto r = Shutdown();
    if (!r) close_err_ = r.error();
  });
  if (close_err_) return core::Fail(close_err_);
  return {};
}

core::Result<void> internal::EngineState::Shutdown() {
  {
    core::MutexLock life(life_mu_);
    closing_.store(true);
  }
  if (sched_done_) {
    if (sched_cancel_) sched_cancel_();
    sched_done_->WaitUntil(std::chrono::steady_clock::time_point::max());
    if (sched_thread_.joinable()) sched_thread_.join();
  }

  auto done = runs_->StopAll(StopReason::kShutdown);
  if (!WaitDone(done, close_timeout_)) {
    log_.Warn("downloaders still running after the shutdown timeout: canceling finalization");
    fin_cancel_();
    if (!WaitDone(done, close_grace_)) {
      log_.Error("some downloaders ignored cancellation; giving up waiting");
    }
  }
  fin_cancel_();

  auto flushed = Flush(core::Context::Background(), true);

  core::CancelFunc cancel;
  {
    core::MutexLock lock(table_.mu());
    cancel = cancel_;
  }
  if (cancel) cancel();
  std::vector<std::function<void()>> unsubs;
  {
    core::MutexLock life(life_mu_);
    unsubs.swap(unsubs_);
  }
  for (auto& u : unsubs) u();
  loops_.Wait();
  logs_->Drain();
  bus_->Close();
  if (!flushed) return core::Fail(core::Join({flushed.error()}));
  return {};
}

}  // namespace dovrik::engine
