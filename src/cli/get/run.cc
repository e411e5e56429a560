/*
 * Carries one download from its saved state to an exit status. RunGet opens the session,
 * subscribes to events, gets a task from StartTask, then alternates WaitTick with a fresh read of
 * the task until its status or the end of ctx stops the loop. StartTask hands a stored match to
 * ResumeTask, or removes it when OtherResult objects and adds a new one. Events only shorten the
 * wait; decisions rest on the task read from the engine. NextRunOf judges what the kept bytes are
 * worth for the start message, the retry hint and the interrupt report, so the three agree.
 */
#include "cli/get/run.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/exit_error.h"
#include "cli/launcher.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/text_forms.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/json.h"
#include "core/log.h"
#include "engine/engine.h"
#include "platform/fs.h"
#include "security/redacting_handler.h"
#include "store/normalize.h"

namespace dovrik::get {

namespace {

constexpr auto kTick = std::chrono::milliseconds(200);

// The redacting handler wraps the text handler, so records pass through it before they are
// written. The writer takes the descriptor under err rather than the stdio stream.
core::Logger MakeLogger(const GetJob& job, std::FILE* err) {
  if (!job.verbose) return core::Logger();
  core::HandlerOptions options;
  options.level = core::Level::kInfo;
  auto text = core::NewTextHandler(core::NewFdWriter(::fileno(err)), options);
  return core::Logger(security::NewRedactingHandler(text));
}

// Follows symbolic links, so a dangling link counts as gone, and so does a path that cannot be
// examined for another reason. A folder at the path counts as present.
bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool HeadersDiffer(const core::StringMap& have, const std::map<std::string, std::string>& want) {
  // With equal sizes, finding each wanted name proves the sets equal. Without this test a stored
  // header that is no longer wanted would go unnoticed.
  if (have.size() != want.size()) return true;
  for (const auto& [name, value] : want) {
    auto it = have.find(name);
    if (it == have.end() || it->second != value) return true;
  }
  return false;
}

// Waits for the next tick, or less when an event may have ended the task; true once ctx ended.
// A subscription cut off for falling behind leaves the plain tick.
bool WaitTick(const core::Context& ctx, core::Subscription& sub, const core::TaskID& id) {
  // Fixed once, so a stream of progress events cannot stretch the tick: each pass waits only for
  // what is left of it.
  const auto until = std::chrono::steady_clock::now() + kTick;
  while (!sub.events->IsClosed()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return ctx.IsDone();
    auto ev = sub.events->ReceiveFor(ctx, left);
    if (ctx.IsDone()) return true;
    // No event came: the loop conditions then tell a tick that has run out from a closed channel.
    if (!ev) continue;
    const core::Event& event = **ev;
    // Progress events are passed over, or a fast transfer would redraw at the rate of its events
    // instead of once a tick.
    if (event.task_id == id && event.type != core::kEventTaskProgress) return false;
  }
  // Reached when the channel is closed. Sleeping out the tick keeps the caller's loop from
  // spinning.
  return ctx.WaitUntil(until);
}

// What of the stored task would make its result other than this run asks for and cannot be
// changed on it: a name given with -o where the server's is wanted now (or the reverse, which
// also decides whether an existing file is replaced), a checksum or headers no longer given.
// Empty when the task can go on.
std::string OtherResult(const core::Task& task, const GetJob& job) {
  // StartTask sets the overwrite policy only for a name given with -o, so the policy doubles as
  // the record of that choice. A task stored with "-o a.bin" and run again without -o gives true
  // against false. Two different -o names pass, because ResumeTask can rename.
  const bool named = task.options.collision == core::CollisionPolicy::kOverwrite;
  if (named != job.explicit_name) return "output name";
  // Tested in one direction only: a checksum or headers that are new or changed can still be
  // patched in by ResumeTask.
  if (task.options.checksum && !job.checksum) return "checksum";
  if (!task.options.headers.empty() && !job.headers) return "set of headers";
  return {};
}

// What the next run of the same command does with what this one leaves: go on from the bytes
// kept, start over (a server that cannot resume), or start (nothing came yet).
enum class NextRun { kResumes, kStartsOver, kStarts };

NextRun NextRunOf(const core::Task& task) {
  if (task.downloaded <= 0) return NextRun::kStarts;
  return task.resumable ? NextRun::kResumes : NextRun::kStartsOver;
}

}  // namespace

// Patches only the fields that differ, and does so before resuming, so that the transfer starts
// with the new options. The task passed in is a snapshot, so the result is read again from the
// engine after the changes.
core::Result<core::Task> ResumeTask(const core::Context& ctx, GetSession& session,
                                    const core::Task& task, const GetJob& job) {
  engine::Engine& e = session.Engine();
  if (task.status == core::Status::kCompleted) {
    // Returned as it is, without a patch: RunGet takes the completed status to mean there is
    // nothing to transfer. A completed task without a path is restarted, as if its file were gone.
    if (!task.path.empty() && FileExists(task.path)) return task;
    if (auto r = e.Tasks().RestartTask(task.id); !r) return core::Fail(r.error());
    return e.Tasks().GetTask(task.id);
  }
  core::TaskPatch patch;
  bool any = false;
  if (job.explicit_name && job.name != task.name) patch.name = job.name, any = true;
  // Zero connections means no wish, so the stored count stays. The speed limit below differs:
  // there zero means no limit, so a task stored with 1M and run again without the flag is patched
  // to 0.
  if (job.connections > 0 && job.connections != task.options.connections) {
    patch.connections = job.connections, any = true;
  }
  if (job.speed_limit != task.options.speed_limit) patch.speed_limit = job.speed_limit, any = true;
  if (job.checksum && (!task.options.checksum || task.options.checksum->algo != job.checksum->algo ||
                       task.options.checksum->value != job.checksum->value)) {
    patch.checksum = *job.checksum, any = true;
  }
  if (job.headers && HeadersDiffer(task.options.headers, *job.headers)) {
    // The patch carries the whole wanted set, not just the headers that changed.
    patch.headers = core::StringMap(job.headers->begin(), job.headers->end()), any = true;
  }
  if (any) {
    if (auto r = e.Tasks().UpdateTask(ctx, task.id, patch); !r) return core::Fail(r.error());
  }
  // A task in another state, such as waiting, needs no push.
  if (task.status == core::Status::kFailed || task.status == core::Status::kPaused) {
    if (auto r = e.Tasks().ResumeTask(task.id); !r) return core::Fail(r.error());
  }
  return e.Tasks().GetTask(task.id);
}

core::Result<core::Task> StartTask(const core::Context& ctx, GetSession& session,
                                   const GetJob& job, std::FILE* err) {
  engine::Engine& e = session.Engine();
  core::TaskFilter filter;
  filter.limit = 50;
  auto page = e.Tasks().ListTasks(filter);
  if (!page) return core::Fail(page.error());
  // Both URLs go through the same normalisation, so spellings it treats as equal find the same
  // task. The folder is compared as plain text, which relies on PrepareGet having made it
  // absolute.
  const std::string want = store::NormalizeURL(job.url);
  for (const core::Task& t : page->tasks) {
    if (store::NormalizeURL(t.url) != want || t.dir != job.dir) continue;
    // A completed task skips the comparison of options: ResumeTask either returns it or downloads
    // its file again.
    std::string other = t.status == core::Status::kCompleted ? "" : OtherResult(t, job);
    if (other.empty()) {
      if (!job.quiet && err != nullptr) {
        // Two cases are announced, bytes that must be thrown away and a finished file that has
        // vanished. An ordinary resume says nothing.
        const bool stopped =
            t.status == core::Status::kPaused || t.status == core::Status::kFailed;
        if (stopped && NextRunOf(t) == NextRun::kStartsOver) {
          fmt::print(err, "The server cannot resume this download: starting over.\n");
        } else if (t.status == core::Status::kCompleted && !t.path.empty() &&
                   !FileExists(t.path)) {
          fmt::print(err, "{} is gone: downloading it again.\n", t.path);
        }
      }
      return ResumeTask(ctx, session, t, job);
    }
    // The files go too, so that bytes fetched under the old options cannot end up in the new
    // download. If the removal fails the run ends, rather than adding a second task beside the
    // first.
    if (auto r = e.Tasks().RemoveTask(t.id, {.delete_files = true}); !r)
      return core::Fail(r.error());
    if (!job.quiet && err != nullptr) {
      fmt::print(err, "The earlier download of this URL used another {}: starting afresh.\n",
                 other);
    }
    break;
  }
  core::AddRequest req;
  req.url = job.url;
  req.dir = job.dir;
  req.name = job.name;
  req.start = true;
  req.source = "cli";
  if (job.headers) req.headers = core::StringMap(job.headers->begin(), job.headers->end());
  req.options.connections = job.connections;
  req.options.speed_limit = job.speed_limit;
  req.options.checksum = job.checksum;
  // Without -o the default policy stays, and OtherResult later reads this field to learn which
  // kind of run made the task.
  if (job.explicit_name) req.options.collision = core::CollisionPolicy::kOverwrite;
  req.dedupe = "allow";
  auto added = e.Tasks().AddTask(ctx, req);
  if (!added) {
    // A request the engine refuses as invalid becomes a usage error, with exit status 2 instead of
    // 1.
    if (core::As<core::ValidationError>(added.error())) return core::Fail(cli::UsageError(added.error()));
    return core::Fail(added.error());
  }
  return *added;
}

core::Result<void> ReportGetDone(const core::Task& task, const GetJob& job, const GetOutput& output,
                                 core::Duration elapsed) {
  // JSON is tested before quiet, so --json with --quiet still prints the task.
  if (output.json) return cli::PrintJSON(output.out, core::ToJson(task));
  if (job.quiet) return {};
  std::string path = task.path.empty() ? core::JoinFilePath(task.dir, task.name) : task.path;
  // Zero is the caller's sign that nothing was transferred in this run.
  if (elapsed <= core::Duration::zero()) {
    fmt::print(output.err, "Already downloaded: {}\n", task.name);
  } else {
    double seconds = std::chrono::duration<double>(elapsed).count();
    std::string rate;
    // Guards the division and leaves the rate out when the size is not known. 3145728 bytes in 2 s
    // give 1572864 bytes per second; 1 byte in 2 s truncates to 0 and shows as "-".
    if (seconds > 0 && task.size > 0) {
      auto bps = static_cast<int64_t>(static_cast<double>(task.size) / seconds);
      rate = bps < 1 ? ", -" : ", " + cli::HumanBytes(bps) + "/s";
    }
    fmt::print(output.err, "Downloaded {} ({} in {}{})\n", task.name, cli::HumanBytes(task.size),
               cli::HumanDuration(elapsed), rate);
  }
  return cli::PrintText(output.out, path + "\n");
}

std::string RetryHint(const core::Task& task) {
  // Whatever the next run does, it says so itself: only what it will do with the bytes kept.
  std::string next;
  switch (NextRunOf(task)) {
    case NextRun::kResumes:
      next = " (the progress is kept)";
      break;
    case NextRun::kStartsOver:
      next = ": the server cannot resume, so it starts over";
      break;
    case NextRun::kStarts:
      break;
  }
  // Tested before the retryable flag, so a full disk gets its hint whatever that flag says. With
  // resumable bytes it reads "once there is room on the disk (the progress is kept)."
  if (task.error && task.error->kind == core::ErrorKind::kDiskFull) {
    return "Run the same command again once there is room on the disk" + next + ".";
  }
  // After a refusal such as a missing file, no permission or a checksum mismatch, the same
  // command would fail the same way.
  if (task.error && !task.error->retryable) return {};
  return "Run the same command again to retry" + next + ".";
}

// The byte count shown and the advice come from the same snapshot, so the caller should pass the
// task as it stands after the pause.
std::string InterruptReport(const core::Task& task) {
  std::string at = fmt::format("Interrupted at {} ({})", cli::HumanProgress(task),
                               cli::HumanBytes(task.downloaded));
  switch (NextRunOf(task)) {
    case NextRun::kResumes:
      return at + ": run the same command again to resume.";
    case NextRun::kStartsOver:
      return at + ": the server cannot resume this download, so the same command run again "
                  "starts it over.";
    case NextRun::kStarts:
      break;
  }
  return at + ": nothing was kept; run the same command again to start it.";
}

core::Result<void> ReportGetFailed(const core::Task& task, const GetJob& job,
                                   const GetOutput& output) {
  // A failed write is ignored here, as the run already ends with a failure.
  if (output.json) (void)cli::PrintJSON(output.out, core::ToJson(task));
  std::string message =
      task.error ? "download failed: " + cli::TaskErrorText(task)
                 : fmt::format("the download stopped ({})", core::ToString(task.status));
  // Printed even with --quiet, which drops only the hint below.
  fmt::print(output.err, "dovrik: {}\n", message);
  if (!job.quiet) {
    const std::string hint = RetryHint(task);
    if (!hint.empty()) fmt::print(output.err, "{}\n", hint);
  }
  // Silent, because the message is already on err and would otherwise appear twice.
  return core::Fail(cli::SilentExitError(cli::kExitFailure));
}

core::Result<void> RunGet(const core::Context& ctx, const GetJob& job, const GetOutput& output,
                          const std::function<void()>& on_interrupt, const config::Paths& paths) {
  core::Logger logger = MakeLogger(job, output.err);
  if (auto made = platform::MakeDirs(job.dir, 0755); !made) {
    return core::Fail(core::Errorf("create {}: {}", job.dir, made.error().Message()));
  }
  auto opened = OpenGetSession(paths, job, logger);
  if (!opened) return core::Fail(opened.error());
  GetSession& session = **opened;
  // Set only on the two completed paths. Each other way out, early returns included, leaves it
  // false, and the closer then keeps the state for the next run.
  bool done = false;
  // Holds a reference to done, so it sees the value at the moment of return. Destructors run after
  // the return value is built, so the report is already written when the process is told to end.
  struct Closer {
    std::unique_ptr<GetSession>& s;
    const bool& done;
    bool leave;
    ~Closer() {
      // Leaving needs both a completed download and a process about to exit. The release below
      // then stops the unique_ptr from destroying the session.
      if (!done || !leave) {
        s->Close(done);
        return;
      }
      // Closing would only wait for the engine's threads and tidy a database that is deleted:
      // the exit that follows ends both sooner.
      s->Leave();
      (void)s.release();
      cli::EndAtOnceAfterCommand();
    }
  } closer{*opened, done, output.process_ends};

  engine::Engine& e = session.Engine();
  // Subscribed before the task exists, so that its end is heard however soon it comes.
  core::Subscription sub = e.Status().Events().Subscribe(0);
  // Declared after the closer and so destroyed before it: the subscription is cancelled while the
  // engine still exists.
  struct Unsubscribe {
    core::Subscription& s;
    ~Unsubscribe() { s.cancel(); }
  } unsubscribe{sub};

  auto task = StartTask(ctx, session, job, output.err);
  if (!task) return core::Fail(task.error());
  // A completed status this early nearly always means a stored task whose file is still there,
  // hence the zero elapsed time.
  if (task->status == core::Status::kCompleted) {
    done = true;
    return ReportGetDone(*task, job, output, core::Duration::zero());
  }

  const core::Clock& clock = core::SystemClock();
  // The elapsed time of the report must not follow changes of the wall clock.
  const auto started = std::chrono::steady_clock::now();
  cli::ProgressPrinter progress(output.err, cli::IsTerminal(output.err), clock.Now());
  const bool draw = !job.quiet && !output.json;
  core::Task t = *task;
  while (!WaitTick(ctx, sub, t.id)) {
    auto fresh = e.Tasks().GetTask(t.id);
    if (!fresh) {
      // Ends the progress line first, so that the error does not land on it.
      progress.Finish();
      return core::Fail(fresh.error());
    }
    t = std::move(*fresh);
    switch (t.status) {
      case core::Status::kFailed:
      // The pause for an interrupt comes after this loop, so a paused task seen here stopped for
      // another reason and counts as a failure.
      case core::Status::kPaused:
        progress.Finish();
        return ReportGetFailed(t, job, output);
      case core::Status::kCompleted:
        if (draw) progress.Last(t, clock.Now());
        progress.Finish();
        done = true;
        return ReportGetDone(t, job, output, std::chrono::steady_clock::now() - started);
      case core::Status::kWaiting:
        // Only this download runs here: nothing will free the space it waits for.
        if (t.wait_reason == core::WaitReason::kDisk) {
          progress.Finish();
          return ReportGetFailed(t, job, output);
        }
        if (draw) progress.Update(t, clock.Now());
        break;
      default:
        if (draw) progress.Update(t, clock.Now());
    }
  }

  // Only the end of ctx leads here, since the other outcomes return from inside the loop.
  if (on_interrupt) on_interrupt();
  (void)e.Tasks().PauseTask(t.id);
  // More bytes may have arrived since the last tick, so the report uses the figures after the
  // pause. If this read fails, the last copy serves.
  if (auto fresh = e.Tasks().GetTask(t.id)) t = std::move(*fresh);
  progress.Finish();
  if (!job.quiet) {
    fmt::print(output.err, "{}\n", InterruptReport(t));
  }
  return core::Fail(cli::SilentExitError(cli::kExitInterrupted));
}

}  // namespace dovrik::get
