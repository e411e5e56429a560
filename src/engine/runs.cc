// Running a task (Runs): the start of a run under the table's mu, the task thread that prepares
// the folders, resume state and limiters and calls the downloader, the decision of the task's next
// state from what the downloader returned or why the run was stopped, and the task threads' launch
// and end.
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "bandwidth/manager.h"
#include "config/manager.h"
#include "core/errors.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "core/url.h"
#include "engine/internal/adding.h"
#include "engine/internal/runs.h"
#include "engine/internal/temp_folders.h"
#include "engine/run.h"
#include "engine/schedule.h"
#include "engine/steady.h"
#include "engine/url_passwords.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "security/safe_path.h"
#include "segfile/part_file.h"
#include "segfile/work_dir.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

// Bounds only the read of the resume state in Download. When it runs out, the run goes on with an
// empty state instead of failing.
constexpr core::Duration kLoadStateTimeout = std::chrono::seconds(30);

std::shared_ptr<core::TaskError> MakeError(core::ErrorKind kind, std::string op,
                                           std::string message, core::Time at, bool retryable) {
  auto err = std::make_shared<core::TaskError>();
  err->kind = kind;
  err->op = std::move(op);
  err->message = std::move(message);
  err->at = at;
  err->retryable = retryable;
  return err;
}

// Wraps twice: the inner message names the folder, the outer error carries the "write" operation.
core::Error FolderError(const std::string& dir, const core::Error& err) {
  return segfile::IOError("write", core::Wrapf(err, "create folder {}", dir));
}

// One field that is set is enough to make a result count, so a skipped job without files passes
// and only a default-made JobResult is caught.
bool IsEmptyResult(const core::JobResult& r) {
  return r.files.empty() && !r.staged && r.size == 0 && r.checksums.empty() && r.meta.empty() &&
         r.name.empty() && !r.skipped;
}

// Whether the path is a plain file or folder (links and special files are not).
bool PlainEntry(const std::string& path) {
  // lstat looks at a link itself, where stat would follow it to its target. A path that cannot be
  // looked up counts as not plain.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

}  // namespace

// Lower case makes Example.COM and example.com one host for the bandwidth limits. A URL that does
// not parse gives an empty host.
std::string HostOf(std::string_view url) {
  auto u = core::ParseURL(url);
  if (!u) return "";
  return core::AsciiLower(u->Hostname());
}

// Turns whatever a downloader does, exceptions included, into a Result, so that AfterRun can
// settle the task. An exception that got past here would reach the catch in GoLocked, which only
// logs it and leaves the task's status as it was.
core::Result<core::JobResult> CallRun(const core::Context& ctx, core::Downloader& downloader,
                                      const core::Job& job) {
  // Declared outside the try so the handlers can name the downloader; it is still empty when
  // Name() itself throws.
  std::string name;
  try {
    name = downloader.Name();
    auto r = downloader.Run(ctx, job);
    if (r && IsEmptyResult(*r)) {
      return core::Fail(core::Error(core::NewError(
          core::ErrorKind::kInternal, "", "downloader " + name + " returned no result")));
    }
    return r;
  } catch (const std::exception& ex) {
    return core::Fail(
        core::Error(core::NewError(core::ErrorKind::kInternal, "",
                                   fmt::format("downloader {} panicked: {}", name, ex.what()))));
  } catch (...) {
    return core::Fail(core::Error(
        core::NewError(core::ErrorKind::kInternal, "",
                       fmt::format("downloader {} panicked: unknown exception", name))));
  }
}

// The progress and kick callbacks in reporting_ capture this, so they may be called only while
// this object lives.
internal::Runs::Runs(const Parts& parts, Scheduler& scheduler, StatsTicker& ticker,
                     Adding& adding)
    : table_(parts.table),
      writer_(parts.writer),
      persist_(parts.persist),
      hooks_(parts.hooks),
      logs_(parts.logs),
      stats_(parts.stats),
      temp_(parts.temp),
      store_(parts.store),
      cfg_(parts.cfg),
      clock_(parts.clock),
      env_(parts.env),
      log_(parts.log),
      bw_(parts.bandwidth),
      mon_(parts.monitor),
      check_space_(parts.check_space),
      base_ctx_(parts.base_ctx),
      cancel_(parts.cancel),
      fin_ctx_(parts.fin_ctx),
      closing_(parts.closing),
      scheduler_(scheduler),
      ticker_(ticker),
      adding_(adding),
      reporting_{
          .table = parts.table,
          .writer = parts.writer,
          .bus = parts.persist.Bus(),
          .logs = parts.logs,
          .stats = parts.stats,
          .store = parts.store,
          .cfg = parts.cfg,
          .clock = parts.clock,
          .monitor = parts.monitor,
          .progress = [this](Entry& entry, core::Time at, bool forced)
                          REQUIRES(live_lock) { return ProgressEventLocked(entry, at, forced); },
          .kick = [this] { scheduler_.Kick(); },
      } {}

// The task threads capture this and use the table and the scheduler up to their last step, so the
// members must outlast them. Nothing is stopped here: runs that were not told to stop are waited
// for until they end by themselves.
internal::Runs::~Runs() { threads_.Wait(); }

std::shared_ptr<RunReporter> internal::Runs::Reporter(const std::shared_ptr<Entry>& entry,
                                                      const std::shared_ptr<RunCtl>& run) {
  return std::make_shared<RunReporter>(reporting_, entry, run);
}

// The caller holds the table's mu and commits the pass afterwards. True means a task thread was
// launched. False means either that nothing changed or that the task was failed into the pass
// because no downloader takes it.
bool internal::Runs::StartLocked(const std::shared_ptr<Entry>& entry, bool forced,
                                 ChangeBatch& pass) {
  if (closing_.load() || !cancel_ || entry->run || entry->busy) return false;
  auto downloader = hooks_.DownloaderFor(*entry->t);
  if (!downloader) {
    FailLocked(entry,
               MakeError(core::ErrorKind::kUnsupported, "connect",
                         fmt::format("no downloader handles this task (kind {})",
                                     core::ToString(entry->t->kind)),
                         pass.now, false),
               pass);
    return false;
  }
  auto settings = cfg_.Current();
  auto run = std::make_shared<RunCtl>();
  // The key's presence decides, not its value. Each run gets two contexts with separate cancel
  // functions: ctx is what the downloader runs under, fctx comes from fin_ctx_.
  if (entry->t->meta.contains(core::meta::kRemoteCaller)) {
    std::tie(run->ctx, run->cancel) = core::WithRemoteCaller(base_ctx_);
    std::tie(run->fctx, run->fcancel) = core::WithRemoteCaller(fin_ctx_);
  } else {
    std::tie(run->ctx, run->cancel) = core::WithCancel(base_ctx_);
    std::tie(run->fctx, run->fcancel) = core::WithCancel(fin_ctx_);
  }
  run->forced = forced;
  run->downloader = downloader;
  // Fixed for the whole run, so a settings change while it downloads does not move its working
  // folder.
  run->temp_dir = TempDirFor(*entry->t, *settings);
  run->host = HostOf(entry->t->url);
  run->meter = std::make_shared<bandwidth::Meter>(clock_);
  run->started = pass.now;
  run->last_down = entry->t->downloaded;

  // Both flags are requests used up by this start. run->forced keeps the first one, and AfterRun
  // puts it back when the run is stopped for a reconnect.
  entry->force = false;
  entry->reconnect = false;
  core::Task& t = *entry->t;
  t.meta[core::meta::kTempDir] = run->temp_dir;
  t.status = core::Status::kActive;
  t.wait_reason = core::WaitReason::kNone;
  t.phase.clear();
  t.error.reset();
  // The retry time lives in the meta and in entry->retry_at; both are cleared, so neither outlasts
  // the start.
  t.meta.erase(core::meta::kRetryAt);
  t.speed = 0;
  t.avg_speed = 0;
  t.eta = -1;
  t.connections = 0;
  t.started_at = pass.now;
  entry->retry_at.reset();
  entry->disk_at.reset();
  pass.Changed(entry);

  // Taken under mu after the changes above. The thread works on this copy without the lock, and
  // later edits of the live task do not reach it.
  core::Task copy = DownloaderTask(t);
  // The lambda is mutable because it moves the copy on into RunTask, so this body is good for a
  // single call.
  GoLocked(entry, run, [this, entry, copy = std::move(copy)](std::shared_ptr<RunCtl> run) mutable {
    RunTask(entry, std::move(run), std::move(copy));
  });
  return true;
}

// Runs on the task thread without mu. The result comes from the first source that has one: files
// recorded as placed, an interrupted placement, then a real download. The first two skip the
// downloader, and all three end in AfterRun.
void internal::Runs::RunTask(std::shared_ptr<Entry> entry, std::shared_ptr<RunCtl> run,
                             core::Task copy) {
  core::Result<core::JobResult> result = core::Fail(core::Error::New("no run"));
  std::optional<core::JobResult> placed;
  auto it = copy.meta.find(core::meta::kPlaced);
  if (it != copy.meta.end() && !it->second.empty()) placed = PlacedResult(entry, run, copy);
  if (placed) {
    logs_.Add(entry->id, "info", "the payload is already in place: finalizing it again");
  } else {
    // An interrupted placement either finished or can go on from its staged payload.
    placed = completion_->ResumedPlacement(entry, run, copy);
  }
  if (placed) {
    result = std::move(*placed);
  } else {
    logs_.Add(entry->id, "info", "download started", {{"downloader", run->downloader->Name()}});
    result = Download(entry, run, std::move(copy));
  }
  run->closed.store(true);
  std::shared_ptr<core::Limiter> limiter, up_limiter;
  {
    // The handles are taken out of the run under mu but dropped after it is released, so their
    // destructors do not run under the table's lock.
    core::MutexLock lock(table_.mu());
    limiter = std::move(run->limiter);
    up_limiter = std::move(run->up_limiter);
  }
  // The handles close with their last holder; the job that shared them is gone.
  limiter.reset();
  up_limiter.reset();
  // Paused before AfterRun, which adds the meter's active time to the task; the wait for the lock
  // there should not count as transfer time.
  if (run->meter) run->meter->Pause();
  // A run that ended without its file and kept nothing leaves no working folder behind; the next
  // run makes it again.
  if (!result) temp_.RemoveEmpty(run->temp_dir, entry->id);
  AfterRun(entry, run, std::move(result));
}

// Rebuilds an earlier run's result from the task's record, provided that each recorded file still
// passes the checks. Otherwise it removes the placed mark and returns nothing, and RunTask goes on
// to the other sources.
std::optional<core::JobResult> internal::Runs::PlacedResult(const std::shared_ptr<Entry>& entry,
                                                            const std::shared_ptr<RunCtl>& run,
                                                            const core::Task& copy) {
  // An empty file list proves nothing was placed, so it fails at once.
  bool ok = !copy.files.empty();
  std::string dir = std::filesystem::path(copy.dir).lexically_normal().string();
  for (const auto& f : copy.files) {
    if (!ok) break;
    std::string clean = std::filesystem::path(f).lexically_normal().string();
    // With the folder /dl, /dl/a.bin passes if it exists as a plain file or folder; dl/a.bin fails
    // for being relative, and /dl fails for being the folder itself. The empty check must come
    // first because front() needs a character.
    ok = !f.empty() && f.front() == '/' && PlainEntry(f) && clean != dir &&
         security::IsWithin(copy.dir, f);
  }
  if (ok) {
    core::MutexLock lock(table_.mu());
    run->placed = true;
    core::JobResult r;
    r.files = copy.files;
    r.staged = false;
    // Size, name and checksum are taken from the record; the files are not measured or hashed
    // again here.
    r.size = copy.size;
    r.name = copy.name;
    if (!copy.sha256.empty()) r.checksums["sha256"] = copy.sha256;
    return r;
  }
  core::MutexLock lock(table_.mu());
  // The mark is erased only while this run still owns the entry, so a late thread does not change
  // a task that another run has taken over.
  if (entry->run == run && entry->t->meta.erase(core::meta::kPlaced) > 0) {
    entry->Touch(clock_.Now());
  }
  return std::nullopt;
}

// Returns null when there is no handler or the trash is turned off, decided once as the job is
// built. The function holds its own copy of the handler and the public task, so it does not depend
// on the argument after the return.
core::TrashFunc internal::Runs::JobTrash(const core::Task& task) const {
  auto handler = hooks_.Trash();
  if (!handler || !cfg_.Current()->organize.trash.enabled) return nullptr;
  return [handler, pub = Public(task, false)](const core::Context& ctx,
                                              const std::vector<std::string>& paths) {
    return handler(ctx, paths, pub);
  };
}

// Each early return here reaches AfterRun just as a downloader's own failure does, so a folder or
// space error takes the same path to the task's next state.
core::Result<core::JobResult> internal::Runs::Download(const std::shared_ptr<Entry>& entry,
                                                       const std::shared_ptr<RunCtl>& run,
                                                       core::Task copy) {
  auto settings = cfg_.Current();
  // Only the copy's credential is replaced; the live task keeps the id it was given.
  copy.options.credential_id = adding_.TransferCredentialID(run->ctx, copy.options.credential_id);
  // A folder that exists keeps its mode (a private or shared folder stays so); new ones take the
  // user's umask.
  if (auto r = platform::MakeDirs(copy.dir, 0777); !r) {
    return core::Fail(FolderError(copy.dir, r.error()));
  }
  // Made beneath its hanging folder without following links, and refused unless it is ours.
  if (auto r = temp_.Make(run->temp_dir); !r) {
    return core::Fail(FolderError(run->temp_dir, r.error()));
  }
  // The size may not be known yet: the downloader checks again once it is.
  const int64_t reserve = std::max<int64_t>(0, settings->downloads.min_free_disk_mb) * kMiB;
  // A task of 1000 bytes with 400 downloaded still needs 600. An unknown size gives 0, which
  // leaves the reserve as the only demand, and a negative reserve setting counts as 0.
  const int64_t missing = copy.size > 0 ? copy.size - copy.downloaded : 0;
  if (auto r = segfile::CheckRoomFor(run->temp_dir, missing, reserve, check_space_); !r) {
    return core::Fail(r.error());
  }

  core::Bytes state;
  {
    // Derived from the run's context, so stopping the run also ends this wait.
    auto [ctx, cancel] = core::WithTimeout(run->ctx, Steady(kLoadStateTimeout));
    auto loaded = store_.Values().LoadState(ctx, entry->id);
    cancel();
    if (!loaded) {
      // Tells a stopped run from a failed read. Without this check a stop during the load would be
      // logged as lost resume state and the downloader called anyway.
      if (run->ctx.IsDone()) return core::Fail(run->ctx.Err());
      log_.Warn("cannot load resume state, starting from zero",
                {core::Attr("task", core::Value(entry->id)),
                 core::Attr("error", core::Value(loaded.error().Message()))});
    } else if (*loaded) {
      state = std::move(**loaded);
    }
  }

  std::shared_ptr<core::Limiter> limiter, up_limiter;
  if (bw_) {
    // Reads the live task, not the copy, because queue, priority or limit may have changed since
    // the start. The handles are stored in the run under the same lock, so a change made under mu
    // either is seen here or finds the handles in place.
    core::MutexLock lock(table_.mu());
    const core::Task& live = *entry->t;
    limiter = std::make_shared<bandwidth::TaskLimiterHandle>(
        bw_->NewTaskLimiter(bandwidth::TaskInfo{.task_id = entry->id,
                                                .host = run->host,
                                                .queue_id = live.queue_id,
                                                .source = live.source,
                                                .priority = live.priority,
                                                .limit = live.options.speed_limit}));
    int64_t up = live.options.torrent ? live.options.torrent->upload_limit : 0;
    up_limiter =
        std::make_shared<bandwidth::UploadLimiterHandle>(bw_->NewUploadLimiter(entry->id, up));
    run->limiter = limiter;
    run->up_limiter = up_limiter;
  } else {
    limiter = std::make_shared<core::UnlimitedLimiter>();
    up_limiter = std::make_shared<core::UnlimitedLimiter>();
  }

  core::Job job;
  job.dir = copy.dir;
  job.temp_dir = run->temp_dir;
  // Must come before the copy is moved into job.task on the next line.
  job.trash = JobTrash(copy);
  job.task = std::move(copy);
  job.env = env_;
  job.state = std::move(state);
  job.limiter = std::move(limiter);
  job.upload_limiter = std::move(up_limiter);
  job.report = Reporter(entry, run);
  // The job dies when this returns and gives up its limiter handles, which leaves RunTask to drop
  // the run's own.
  return CallRun(run->ctx, *run->downloader, job);
}

// Needs mu. Takes the run off the entry and clears the figures that only a running transfer has.
// The status is the caller's to set, and to set first, since the phase depends on it.
void internal::Runs::DetachLocked(Entry& entry) {
  table_.ClearRunLocked(entry);
  core::Task& t = *entry.t;
  t.speed = 0;
  t.avg_speed = 0;
  t.connections = 0;
  t.eta = -1;
  // A seeding task stopped by a shutdown loses its phase here, because AfterRun has already set
  // its status to queued.
  if (t.status != core::Status::kSeeding) t.phase.clear();
  for (auto& seg : t.segments) {
    seg.active = false;
    seg.speed = 0;
  }
}

// Settles the task once its run is over. A stop reason mostly counts only if the run failed, so a
// pause that arrives just as the download succeeds does not throw the file away. Restart and
// remove, and a shutdown while seeding, win over a success.
void internal::Runs::AfterRun(const std::shared_ptr<Entry>& entry,
                              const std::shared_ptr<RunCtl>& run,
                              core::Result<core::JobResult> result) {
  core::MutexLock lock(table_.mu());
  ChangeBatch pass = persist_.Batch(clock_.Now());
  if (entry->run != run) return;  // a restart or removal took the task over
  StopReason reason = run->reason;
  // A context that ended without a recorded reason was cancelled from above, so the task is queued
  // again rather than failed.
  if (reason == StopReason::kNone && run->ctx.IsDone()) reason = StopReason::kShutdown;
  if (run->meter) {
    // Whole seconds only: a run active for 2.9 s adds 2. This comes before the exits below, so
    // restarted and removed runs count too.
    entry->t->active_seconds +=
        std::chrono::duration_cast<std::chrono::seconds>(run->meter->ActiveTime()).count();
  }
  // The result is dropped, even a good one, and no status is set or written. GoLocked still kicks
  // the scheduler when the thread ends.
  if (reason == StopReason::kRestart || reason == StopReason::kRemove) {
    DetachLocked(*entry);
    return;
  }
  bool seeding_stop = reason == StopReason::kShutdown && entry->t->status == core::Status::kSeeding;
  if (!result || seeding_stop) {
    core::Task& t = *entry->t;
    // Lets the caller's lock go, which the analysis cannot follow into a lambda.
    auto settle = [&](core::Status status, core::WaitReason why) NO_THREAD_SAFETY_ANALYSIS {
      // The order matters: the status goes in before DetachLocked reads it, and the change is
      // recorded while mu is held. The lock is released before Commit, so the write does not hold
      // up the table.
      t.status = status;
      t.wait_reason = why;
      DetachLocked(*entry);
      pass.Changed(entry);
      lock.Unlock();
      // Uses the background context because the run's own may already be cancelled, and the new
      // state must still be written.
      pass.Commit(core::Context::Background());
      scheduler_.Kick();
    };
    switch (reason) {
      case StopReason::kPause:
      case StopReason::kSeedLimit:
        return settle(core::Status::kPaused, core::WaitReason::kNone);
      case StopReason::kShutdown:
      case StopReason::kQueueStopped:
        return settle(core::Status::kQueued, core::WaitReason::kNone);
      case StopReason::kReconnect:
        entry->reconnect = true;
        // A run started by hand is queued as forced again, since StartLocked cleared the flag.
        entry->force = run->forced;
        return settle(core::Status::kQueued, core::WaitReason::kNone);
      case StopReason::kHold:
        return settle(core::Status::kWaiting, run->hold_reason);
      default:
        break;
    }
    DetachLocked(*entry);
    // The result is surely an error here: the one way in with a success is a seeding shutdown, and
    // the switch has returned for that. The run is passed separately because DetachLocked has
    // taken it off the entry.
    auto [err, terminal] = FailureLocked(entry, *run, result.error(), pass);
    lock.Unlock();
    if (err) RecordFailure(entry->id, *err);
    std::vector<PersistItem> items;
    for (const auto& item : pass.items)
      items.push_back(PersistItem{.entry = item.entry, .ver = item.ver});
    pass.Commit(core::Context::Background());
    if (terminal) {
      AfterTerminal(entry, items);
    } else {
      scheduler_.Kick();
    }
    return;
  }
  // The run is not detached on this path; the entry keeps it while the completion works.
  run->processing = true;
  entry->t->status = core::Status::kProcessing;
  entry->t->phase = "processing";
  entry->t->connections = 0;
  // Shown now but not written: the completion's next write of this task (the placement's
  // record, at the latest its final status) carries it, and a run cut short before that recovers
  // from its stored active status exactly as from processing. A write here cost every small
  // download one more wait for the store.
  entry->Touch(pass.now);
  core::Event ev;
  ev.type = core::kEventTaskUpdated;
  ev.task_id = entry->id;
  // The public copy is made under mu because the event is published after the lock is released.
  ev.task = Public(*entry->t, false);
  lock.Unlock();
  persist_.Bus().Publish(std::move(ev));
  scheduler_.Kick();
  completion_->CompleteRun(entry, run, std::move(*result));
}

// Returns the signals instead of waiting for them. A task thread needs mu before it closes its
// signal, so a caller that waited while holding mu would deadlock.
std::vector<std::shared_ptr<DoneSignal>> internal::Runs::StopAll(StopReason why) {
  std::vector<std::shared_ptr<DoneSignal>> done;
  core::MutexLock lock(table_.mu());
  for (auto& [id, entry] : table_.running()) {
    entry->run->Stop(why);
    done.push_back(entry->run->done);
  }
  return done;
}

// For thread bodies other than a download: the run gets no downloader, meter or working folder.
// Unlike StartLocked it checks neither for closing nor for an existing run and leaves the task's
// status alone, so the caller must see to those.
std::shared_ptr<RunCtl> internal::Runs::LaunchLocked(
    const std::shared_ptr<Entry>& entry, std::function<void(std::shared_ptr<RunCtl>)> body) {
  auto run = std::make_shared<RunCtl>();
  std::tie(run->ctx, run->cancel) = core::WithCancel(base_ctx_);
  std::tie(run->fctx, run->fcancel) = core::WithCancel(fin_ctx_);
  run->started = clock_.Now();
  GoLocked(entry, run, std::move(body));
  return run;
}

void internal::Runs::GoLocked(const std::shared_ptr<Entry>& entry,
                              const std::shared_ptr<RunCtl>& run,
                              std::function<void(std::shared_ptr<RunCtl>)> body) {
  // Registered before the thread exists, so the body finds its run on the entry. It is also
  // counted first, so the decrement at the thread's end always has its increment before it.
  table_.StartRunLocked(entry, run);
  live_runs_.fetch_add(1);
  threads_.Go([this, entry, run, body = std::move(body)] {
    // Keeps an exception from skipping the steps below, without which the entry would keep a dead
    // run and waiters on done would not wake.
    try {
      body(run);
    } catch (...) {
      log_.Error("task thread failed", {core::Attr("task", core::Value(entry->id))});
    }
    {
      core::MutexLock lock(table_.mu());
      // AfterRun may have detached this run already, and a new one may have been started since;
      // that one must stay.
      if (entry->run == run) table_.ClearRunLocked(*entry);
    }
    run->cancel();
    run->fcancel();
    // Closed after the table is cleared, so a waiter finds this run gone from the entry. The
    // thread itself still has work to do after it, which is why the destructor waits for the
    // threads and not for these signals.
    run->done->Close();
    ReleaseMemoryAfterRun();
    scheduler_.Kick();
  });
}

void internal::Runs::ReleaseMemoryAfterRun() {
  // Every run leaves its transfer buffers free in the arena of its thread. They are handed back
  // when the engine falls idle, and every so many runs on a daemon that never does.
  constexpr int64_t kRunsBetweenReleases = 256;
  // fetch_sub returns the value before the subtraction, so 1 means this was the last live run.
  const bool idle = live_runs_.fetch_sub(1) == 1;
  // With 255 runs already counted, this one makes 256 and triggers the release. Either trigger
  // starts the count over.
  const bool many = ended_runs_.fetch_add(1) + 1 >= kRunsBetweenReleases;
  if (!idle && !many) return;
  ended_runs_.store(0);
  platform::ReleaseFreeMemory();
  platform::ReleaseCodePages();
}

// Needs the live lock. Returns nothing while the last event is younger than progress_every_,
// unless forced; with an interval of 500 ms, a call 300 ms after the last event is held back. A
// held-back call changes nothing on the entry, while a forced one restarts the interval.
std::optional<core::Event> internal::Runs::ProgressEventLocked(Entry& entry, core::Time at,
                                                               bool forced) {
  if (!forced && entry.last_prog_ev != core::Time{} && at - entry.last_prog_ev < progress_every_) {
    return std::nullopt;
  }
  entry.last_prog_ev = at;
  entry.prog_dirty = false;
  // A small task with just size, downloaded and status, for WithLive to fill in speed, average and
  // ETA. The entry's own task is neither changed nor cloned.
  core::Task live;
  live.size = entry.t->size;
  live.downloaded = entry.t->downloaded;
  live.status = entry.t->status;
  WithLive(live, entry);
  core::Progress p;
  p.task_id = entry.id;
  p.status = entry.t->status;
  p.phase = entry.t->phase;
  p.downloaded = entry.t->downloaded;
  p.size = entry.t->size;
  p.speed = live.speed;
  p.avg_speed = live.avg_speed;
  p.eta = live.eta;
  p.connections = entry.t->connections;
  // Segments and torrent details are copied, so the event can be used after the lock is released.
  p.segments = entry.t->segments;
  if (entry.t->torrent) p.torrent = *entry.t->torrent;
  core::Event ev;
  ev.type = core::kEventTaskProgress;
  ev.task_id = entry.id;
  ev.time = at;
  ev.progress = std::move(p);
  return ev;
}

}  // namespace dovrik::engine
