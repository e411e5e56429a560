
/*
 * Builds the engine's state from its parts, hands each public operation to the part that carries
 * it out, and brings the whole up and down. New makes the owners in dependency order and then
 * binds the calls that run backwards, so a new owner has to be placed after those it takes by
 * reference. The task table and its lock are shared by nearly all of them, and one atomic closing
 * flag tells them to refuse work. Start recovers, subscribes, launches the loops and starts the
 * scheduler last. Shutdown stops the scheduler, then the runs, flushes, and only then ends the
 * loops.
 */
#include <algorithm>

#include "bandwidth/manager.h"
#include "config/manager.h"
#include "core/errors.h"
#include "core/text.h"
#include "engine/internal/adding.h"
#include "engine/internal/relocator.h"
#include "engine/internal/run_completion.h"
#include "engine/internal/state.h"
#include "engine/internal/status_board.h"
#include "engine/internal/task_contents_desk.h"
#include "engine/internal/task_control.h"
#include "engine/internal/task_editor.h"
#include "engine/internal/task_entries.h"
#include "netx/monitor.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/options.h"
#include "security/redacting_handler.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

// Reads the atomic without a lock, so the answer holds only for the moment of the load: Shutdown
// may set the flag right after it.
core::Result<void> OpenUnless(const std::atomic<bool>& closing) {
  if (closing.load()) return core::Fail(core::ErrClosed);
  return {};
}

}  // namespace

// The queue book's calls into the owners made after it, bound as they are made.
class internal::LateBookCalls final : public BookCalls {
 public:
  // Keeps addresses only and owns nothing. It must run before any of the calls below, which use
  // the pointers without a check; New does so once all three owners exist.
  void Bind(Scheduler& scheduler, TaskEditor& editor, TaskControl& control) {
    scheduler_ = &scheduler;
    editor_ = &editor;
    control_ = &control;
  }
  void Kick() override { scheduler_->Kick(); }
  core::Result<void> RemoveTask(const core::TaskID& id,
                                const core::RemoveOptions& options) override {
    return editor_->RemoveTask(id, options);
  }
  std::map<core::TaskID, core::Error> PauseMany(const std::vector<core::TaskID>& ids) override {
    return control_->PauseMany(ids);
  }
  core::Result<void> ResumeTask(const core::Context& ctx, const core::TaskID& id,
                                bool explicit_op) override {
    // Goes to the Impl form because the book passes on its own context and explicit_op, while
    // Engine::ResumeTask has only an id to give.
    return control_->ResumeTaskImpl(ctx, id, explicit_op);
  }

 private:
  Scheduler* scheduler_ = nullptr;
  TaskEditor* editor_ = nullptr;
  TaskControl* control_ = nullptr;
};

// Sets up only the members that need constructor arguments. The object is not usable yet: New
// fills in the rest, and the accessors below dereference owners that are null until then.
internal::EngineState::EngineState(store::Store* store, std::shared_ptr<core::Downloader> http,
                                  std::string_view commit)
    : hooks_(std::move(http), commit),
      writer_(store, log_),
      stats_(store) {}

core::TaskContents& internal::EngineState::Contents() { return *desk_; }
core::QueueControl& internal::EngineState::Queues() { return *book_; }
core::EngineStatus& internal::EngineState::Status() { return *board_; }
// The same book object answers here and in Queues(), so holds and queue operations work on one
// state.
core::Holder& internal::EngineState::Holds() { return *book_; }

Engine::Engine(std::unique_ptr<internal::EngineState> state) : state_(std::move(state)) {}
// Destroying state_ runs ~EngineState, so an engine dropped without Close is shut down here, and
// the destructor can block while runs end.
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
// The forwards below take no lock and make no check for a closed engine; the adding, entries,
// editor and control owners were given check_open by New for that.
core::Result<core::Task> Engine::AddTask(const core::Context& ctx,
                                         const core::AddRequest& request) {
  return state_->Adds().AddTask(ctx, request);
}
core::Result<core::BatchAddResult> Engine::AddTasks(const core::Context& ctx,
                                                    const core::BatchAddRequest& request) {
  return state_->Adds().AddTasks(ctx, request);
}
core::Result<core::Task> Engine::GetTask(const core::TaskID& id) {
  return state_->Entries().GetTask(id);
}
core::Result<core::TaskPage> Engine::ListTasks(const core::TaskFilter& filter) {
  return state_->Entries().ListTasks(filter);
}
core::Result<void> Engine::StartTask(const core::TaskID& id) {
  return state_->Control().StartTask(id);
}
core::Result<void> Engine::PauseTask(const core::TaskID& id) {
  return state_->Control().PauseTask(id);
}
core::Result<void> Engine::ResumeTask(const core::TaskID& id) {
  return state_->Control().ResumeTask(id);
}
core::Result<void> Engine::RestartTask(const core::TaskID& id) {
  return state_->Control().RestartTask(id);
}
core::Result<void> Engine::RemoveTask(const core::TaskID& id, const core::RemoveOptions& options) {
  return state_->Editor().RemoveTask(id, options);
}
core::Result<core::Task> Engine::UpdateTask(const core::Context& ctx, const core::TaskID& id,
                                            const core::TaskPatch& patch) {
  return state_->Editor().UpdateTask(ctx, id, patch);
}
core::Result<void> Engine::PauseAll() { return state_->Control().PauseAll(); }
core::Result<void> Engine::ResumeAll() { return state_->Control().ResumeAll(); }
core::Result<core::BulkActionResult> Engine::Bulk(const core::Context& ctx,
                                                  const core::BulkActionRequest& request) {
  return state_->Control().Bulk(ctx, request);
}
core::Result<core::ProbeResult> Engine::Probe(const core::Context& ctx,
                                              const core::ProbeRequest& request) {
  return state_->Probe(ctx, request);
}
size_t Engine::LiveCount() const { return state_->LiveCount(); }
core::Result<int64_t> Engine::PurgeHistory(const core::Context& ctx, core::Time cutoff) {
  return state_->Editor().PurgeHistory(ctx, cutoff);
}

core::Result<std::unique_ptr<internal::EngineState>> internal::EngineState::New(Options options) {
  // These three have no default and are dereferenced further down, so they are refused before
  // anything is built. The HTTP downloader, clock, bandwidth manager and monitor may be left out.
  if (options.store == nullptr)
    return core::Fail(core::Error::New("engine: Options.Store is required"));
  if (options.settings == nullptr) {
    return core::Fail(core::Error::New("engine: Options.Settings is required"));
  }
  if (!options.env) return core::Fail(core::Error::New("engine: Options.Env is required"));

  auto e = std::make_unique<EngineState>(
      options.store, options.http ? std::move(options.http) : httpdl::New(), options.commit);
  // A plain pointer that the engine does not own: the store has to outlive the engine, whose
  // shutdown still flushes to it.
  e->store_ = options.store;
  e->cfg_ = options.settings;
  e->env_ = *options.env;
  // May be null. The pointer is shared with the ticker, the board and the settings hook, while the
  // book and the runs get only the raw pointer.
  e->bw_ = std::move(options.bandwidth);
  e->mon_ = options.monitor;
  e->clock_ = options.clock != nullptr ? options.clock : &core::SystemClock();

  // Wraps the caller's handler, so that records pass the redacting one first. It has to come
  // before the owners below, which are handed log_ as they are made.
  e->log_ = core::Logger(security::NewRedactingHandler(options.logger.handler()), e->clock_)
                .With({core::Attr("component", core::Value("engine"))});

  e->version_ = !options.version.empty() ? options.version : e->env_.version;
  e->paths_ = options.paths;
  // Only the data directory falls back to the environment's; other empty paths stay as given. This
  // must precede the adding and relocator owners, which take data_dir from here: with paths.data
  // empty and env data_dir "/d", both get "/d".
  if (e->paths_.data.empty()) e->paths_.data = e->env_.data_dir;
  e->bus_ = std::make_unique<core::Bus>(*e->clock_);
  e->persist_ = std::make_unique<Persistence>(e->table_, e->writer_, *e->bus_);

  store::Store* st = e->store_;
  // The threshold is a call that asks the settings each time, not a value read once, so a changed
  // log level takes effect without a restart.
  e->logs_ = std::make_unique<TaskLogWriter>(TaskLogWriter::Options{
      .append =
          [st](const core::Context& ctx, const std::vector<core::LogEntry>& lines) {
            return st->Logs().AppendLogs(ctx, lines);
          },
      .log = e->log_,
      .clock = e->clock_,
      .threshold = [cfg = e->cfg_] { return cfg->Current()->privacy.log_level; },
  });
  // Refers to the flag inside the state object. That object is on the heap and stays at its
  // address when the unique_ptr is moved to the Engine, which also keeps the owners' references to
  // its members valid.
  auto check_open = [&closing = e->closing_] { return OpenUnless(closing); };
  // The owners are made in the order they need each other; the book's calls into the scheduler and
  // the task control and editor, the scheduler's and the ticker's into the runs and the runs' into
  // completion go to owners made after them, through the small interfaces the earlier ones
  // declare, bound here.
  e->book_calls_ = std::make_unique<LateBookCalls>();
  // Receives book_calls_ while it is still unbound, so the book must not call the scheduler,
  // editor or control before the Bind at the end of New.
  e->book_ = std::make_unique<QueueBook>(BookParts{
      .table = e->table_,
      .writer = e->writer_,
      .persist = *e->persist_,
      .bus = *e->bus_,
      .store = *e->store_,
      .clock = *e->clock_,
      .log = e->log_,
      .bandwidth = e->bw_.get(),
      .stop_timeout = e->stop_timeout_,
      .check_open = check_open,
      .calls = *e->book_calls_,
  });
  e->scheduler_ = std::make_unique<Scheduler>(
      e->table_, *e->persist_, *e->book_, *e->store_, *e->cfg_, *e->clock_, e->log_,
      Scheduler::Durations{.tick = e->tick_, .disk_recheck = e->disk_recheck_});
  e->ticker_ = std::make_unique<StatsTicker>(
      StatsTicker::Parts{.table = e->table_,
                         .writer = e->writer_,
                         .persist = *e->persist_,
                         .store = *e->store_,
                         .bus = *e->bus_,
                         .stats = e->stats_,
                         .logs = *e->logs_,
                         .book = *e->book_,
                         .scheduler = *e->scheduler_,
                         .cfg = *e->cfg_,
                         .clock = *e->clock_,
                         .bandwidth = e->bw_},
      StatsTicker::Durations{.tick = e->tick_, .flush_every = e->flush_every_});
  e->board_ = std::make_unique<StatusBoard>(StatusBoard::Parts{.table = e->table_,
                                                               .bus = *e->bus_,
                                                               .stats = e->stats_,
                                                               .ticker = *e->ticker_,
                                                               .cfg = *e->cfg_,
                                                               .hooks = e->hooks_,
                                                               .env = e->env_,
                                                               .version = e->version_,
                                                               .paths = e->paths_,
                                                               .bandwidth = e->bw_});
  e->adding_ = std::make_unique<Adding>(Adding::Parts{.table = e->table_,
                                                      .writer = e->writer_,
                                                      .bus = *e->bus_,
                                                      .logs = *e->logs_,
                                                      .hooks = e->hooks_,
                                                      .queues = *e->book_,
                                                      .store = *e->store_,
                                                      .cfg = *e->cfg_,
                                                      .clock = *e->clock_,
                                                      .log = e->log_,
                                                      .credentials = e->env_.credentials,
                                                      .data_dir = e->paths_.data,
                                                      .stage_hook = e->stage_hook_,
                                                      .check_open = check_open},
                                        *e->scheduler_);
  // Derived from the background context, not from the one given to Start, so that canceling the
  // caller's context does not cut off a finalization under way. Shutdown cancels it. It has to
  // exist before the relocator and the runs take it.
  std::tie(e->fin_ctx_, e->fin_cancel_) = core::WithCancel(core::Context::Background());

  e->relocator_ = std::make_unique<Relocator>(Relocator::Parts{
      .logs = *e->logs_,
      .store = *e->store_,
      .cfg = *e->cfg_,
      .clock = *e->clock_,
      .log = e->log_,
      .data_dir = e->paths_.data,
      .finishing = e->fin_ctx_,
      .stage_hook = e->stage_hook_,
  });
  // base_ctx_ and cancel_ have no real values yet: Start sets them, under the table's lock.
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
          .check_space = e->scheduler_->CheckSpace(),
          .base_ctx = e->base_ctx_,
          .cancel = e->cancel_,
          .fin_ctx = e->fin_ctx_,
          .closing = e->closing_,
      },
      *e->scheduler_, *e->ticker_, *e->adding_);
  // Needs the runs, which in turn call into it when a transfer ends; the second direction is
  // closed by Attach below.
  e->completion_ = std::make_unique<RunCompletion>(RunCompletion::Parts{
      .table = e->table_,
      .writer = e->writer_,
      .persist = *e->persist_,
      .bus = *e->bus_,
      .logs = *e->logs_,
      .hooks = e->hooks_,
      .stats = e->stats_,
      .temp = e->temp_,
      .store = *e->store_,
      .cfg = *e->cfg_,
      .clock = *e->clock_,
      .env = e->env_,
      .monitor = e->mon_,
      .log = e->log_,
      .disk_recheck = e->disk_recheck_,
      .stage_hook = e->stage_hook_,
      .adding = *e->adding_,
      .scheduler = *e->scheduler_,
      .runs = *e->runs_,
      .ticker = *e->ticker_,
  });
  // The operations on tasks ask the state whether it still takes them, and for the queues they
  // need, through these two calls: both stay with the state.
  e->entries_ = std::make_unique<TaskEntries>(e->table_, e->writer_, *e->persist_, st, *e->clock_,
                                              e->stop_timeout_, check_open, *e->scheduler_,
                                              *e->runs_, *e->ticker_);
  e->editor_ = std::make_unique<TaskEditor>(
      e->table_, e->writer_, *e->persist_, *e->bus_, st, *e->entries_, e->hooks_, e->temp_,
      *e->logs_, *e->cfg_, *e->clock_, e->log_, e->paths_, check_open, *e->scheduler_,
      *e->runs_, *e->ticker_, *e->adding_, *e->relocator_, *e->book_);
  e->desk_ = std::make_unique<TaskContentsDesk>(*e->entries_, e->table_, e->writer_, *e->bus_, st,
                                                e->hooks_, *e->logs_, *e->clock_, check_open,
                                                *e->scheduler_);
  // Comes last because it takes the entries, the editor and the desk.
  e->control_ = std::make_unique<TaskControl>(
      e->table_, *e->persist_, st, *e->entries_, *e->editor_, *e->desk_, e->temp_, *e->logs_,
      *e->cfg_, *e->clock_, e->log_, e->stop_timeout_, check_open, *e->scheduler_, *e->runs_,
      *e->ticker_);
  // Closes the cycles between the owners. All four bindings are done before the state is returned,
  // hence before Start can launch a loop that would use them.
  e->book_calls_->Bind(*e->scheduler_, *e->editor_, *e->control_);
  e->scheduler_->Attach(*e->runs_);
  e->ticker_->Attach(*e->runs_);
  e->runs_->Attach(*e->completion_);
  return e;
}

internal::EngineState::~EngineState() {
  (void)Close();
  // Shutdown gives up on downloaders that ignore cancellation, but those runs still refer to the
  // members about to be destroyed. This wait has no time limit for that reason.
  if (runs_) runs_->Wait();
}

// Lifecycle.

core::Result<void> internal::EngineState::CheckOpen() const { return OpenUnless(closing_); }

size_t internal::EngineState::LiveCount() const {
  core::MutexLock lock(table_.mu());
  return table_.tasks().size();
}

core::Result<void> internal::EngineState::Start(const core::Context& ctx) {
  // Held through the whole of Start, so a concurrent Shutdown sets closing_ either before the
  // check below or after everything is launched. The table's lock is taken inside this one; keep
  // that order.
  core::MutexLock life(life_mu_);
  if (closing_.load()) return core::Fail(core::ErrClosed);
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) {
    return core::Fail(core::Annotate(core::ErrInvalidState, "engine already started"));
  }
  board_->SetStartedAt(Now());
  if (auto r = Recover(ctx); !r) {
    // Lets the caller try Start again after a failed recovery. Nothing has been subscribed or
    // launched at this point, so there is nothing else to undo.
    started_.store(false);
    return r;
  }
  core::Context base = core::Context::Background();
  {
    // Shutdown reads cancel_ under the same lock. The loops get the local copy, so they need no
    // lock to reach their context.
    core::MutexLock lock(table_.mu());
    std::tie(base_ctx_, cancel_) = core::WithCancel(ctx);
    base = base_ctx_;
  }

  unsubs_.push_back(cfg_->Watch(config::Hook::kEngine,
                                [this](const auto& snapshot) { ApplySettings(snapshot); }));
  if (bw_) {
    unsubs_.push_back(
        cfg_->Watch(config::Hook::kBandwidth, [bw = bw_](const auto&) { bw->Refresh(); }));
  }

  if (mon_ != nullptr) {
    // Subscribing comes before reading the status: a change between the two then arrives through
    // the queue instead of being lost.
    auto [queue, unsub] = mon_->Subscribe();
    unsubs_.push_back(unsub);
    core::NetworkStatus status = mon_->Status();
    {
      core::MutexLock lock(table_.mu());
      scheduler_->SetNetworkLocked(status.online, status.metered);
    }
    loops_.Go([this, q = queue] { WatchNetwork(q); });
  }

  // Running from here on, so that a sync asked before the writer's thread runs waits for it
  // instead of storing the queue in one batch itself.
  logs_->MarkRunning();
  loops_.Go([this, base] { logs_->Run(base); });
  // The start time is captured here, when the loop is launched, not when its thread first gets to
  // run.
  loops_.Go([this, base, started = clock_->Steady()] { ticker_->StatsLoop(base, started); });
  // Last, so that its first choice of tasks sees the recovered table, the settings hooks in place
  // and the network state set above.
  scheduler_->Start(base);
  log_.Info("engine started",
            {core::Attr("version", core::Value(version_)),
             core::Attr("liveTasks", core::Value(static_cast<int64_t>(LiveCount())))});
  return {};
}

core::Result<void> internal::EngineState::Close() {
  // A second or concurrent caller waits for the first to finish and returns the same stored error.
  // It also works on an engine that was not started.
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
  // Stopped before the runs, or it could fill the slots they free with new ones.
  scheduler_->Stop();

  auto done = runs_->StopAll(StopReason::kShutdown);
  // Two waits: the first lets runs end by themselves, finalization included, the second gives
  // canceled ones a little longer. With 10 s and 2 s, for example, Shutdown would go on after 12 s
  // at the latest.
  if (!WaitDone(done, close_timeout_)) {
    log_.Warn("downloaders still running after the shutdown timeout: canceling finalization");
    fin_cancel_();
    if (!WaitDone(done, close_grace_)) {
      log_.Error("some downloaders ignored cancellation; giving up waiting");
    }
  }
  fin_cancel_();

  // After the runs, so their last figures are included, and with the background context because
  // the caller's may already be canceled. A failure is returned only at the end, so the remaining
  // steps still happen.
  auto flushed = ticker_->Flush(core::Context::Background(), true);

  core::CancelFunc cancel;
  {
    core::MutexLock lock(table_.mu());
    cancel = cancel_;
  }
  // Empty when Start did not get as far as making the base context. Called outside the lock, so
  // whatever it wakes can take the table's lock.
  if (cancel) cancel();
  std::vector<std::function<void()>> unsubs;
  {
    core::MutexLock life(life_mu_);
    unsubs.swap(unsubs_);
  }
  for (auto& u : unsubs) u();
  // The log loop has to be over before Drain stores the lines still queued, and the bus closes
  // after the loops that may publish to it.
  loops_.Wait();
  logs_->Drain();
  bus_->Close();
  if (!flushed) return core::Fail(core::Join({flushed.error()}));
  return {};
}

}  // namespace dovrik::engine
