#include "cli/daemon/run.h"

#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/exit_error.h"
#include "cli/launcher.h"
#include "cli/output.h"
#include "cli/program_paths.h"
#include "core/version.h"
#include "daemon/daemon.h"
#include "daemon/daemon_logger.h"
#include "daemon/ui_tree.h"
#include "platform/memory.h"

namespace dovrik::daemon_command {

namespace {

// The shutdown routine's result, delivered once.
struct CloseResult {
  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  bool done = false;
  core::Result<void> result;
};

}  // namespace

namespace {

// Every connection and event stream of the API costs a descriptor: the soft limit goes up to the
// hard one, so that the common soft limit of 1,024 is not what ends the daemon.
void RaiseDescriptorLimit(const core::Logger& log) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log.Warn("daemon: cannot raise the descriptor limit",
             {core::Attr("error", std::string(std::strerror(errno)))});
    return;
  }
  log.Debug("daemon: descriptor limit raised",
            {core::Attr("from", static_cast<int64_t>(before)),
             core::Attr("to", static_cast<int64_t>(limit.rlim_max))});
}

}  // namespace

core::Result<void> RunDaemonForeground(const core::Context& ctx, int port,
                                       const std::string& level_text, std::FILE* terminal,
                                       const std::function<void()>& reset_signals) {
  platform::LimitAllocatorArenas(platform::kAllocatorArenas);
  auto paths = cli::ResolvePaths();
  if (!paths) return core::Fail(paths.error());
  if (auto made = paths->EnsureDirs(); !made) return core::Fail(made.error());

  auto level = std::make_shared<daemon::LevelVar>(core::Level::kInfo);
  if (!level_text.empty()) {
    auto parsed = daemon::ParseLogLevel(level_text);
    if (!parsed) return core::Fail(cli::UsageError(parsed.error()));
    level->store(*parsed);
  }
  auto logger =
      daemon::NewDaemonLogger(paths->logs, level, cli::IsTerminal(terminal) ? terminal : nullptr);
  if (!logger) return core::Fail(logger.error());
  struct CloseLog {
    std::shared_ptr<platform::RotatingFileWriter> file;
    ~CloseLog() {
      if (file) (void)file->Close();
    }
  } close_log{logger->file};
  core::SetDefaultLogger(logger->logger);
  const core::Logger& log = logger->logger;
  RaiseDescriptorLimit(log);

  auto started = daemon::Daemon::Start(ctx, {.paths = *paths,
                                             .logger = log,
                                             .level = level,
                                             .level_fixed = !level_text.empty(),
                                             .port = port,
                                             .version = std::string(core::Version()),
                                             .commit = std::string(core::Commit()),
                                             .features = feature::Features().List(),
                                             .ui = daemon::DaemonUI()});
  if (!started) {
    if (core::As<daemon::AlreadyRunningError>(started.error())) return core::Fail(started.error());
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    log.Error("daemon start failed", {core::Attr("error", started.error())});
    return core::Fail(started.error());
  }
  std::unique_ptr<daemon::Daemon> d = std::move(*started);
  // What the start touched of the program's code, running it seldom needs again.
  platform::ReleaseCodePages();

  {
    // Whichever comes first: a stop request or a signal.
    auto [either, cancel] = core::WithCancel(d->Stopped());
    auto on_signal = ctx.OnDone(cancel);
    either.Wait();
    if (d->Stopped().IsDone()) {
      log.Info("shutdown requested through the API");
    } else {
      log.Info("shutdown requested by a signal");
    }
  }
  // A second signal now ends the process at once.
  if (reset_signals) reset_signals();

  auto [bound, cancel_bound] = core::WithTimeout(core::Context::Background(), kShutdownBound);
  auto state = std::make_shared<CloseResult>();
  daemon::Daemon* daemon = d.get();
  auto closer = std::make_unique<std::jthread>([state, daemon, bound = bound] {
    auto r = daemon->Close(bound, true);
    std::lock_guard lock(state->mu);
    state->result = std::move(r);
    state->done = true;
    state->cv.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(state->mu);
    finished = state->cv.wait_for(lock, kShutdownBound, [&] { return state->done; });
  }
  if (finished) {
    closer->join();
    cancel_bound();
    if (d->APIOverran()) {
      // An API handler that outlived its grace still uses the daemon: the process ends without
      // destroying it, which would wait for that handler.
      (void)d.release();
      cli::EndAtOnceAfterCommand();
    }
    if (!state->result) {
      return core::Fail(core::Wrap(state->result.error(), "the daemon stopped with errors"));
    }
    return {};
  }
  (void)d->Withdraw();
  log.Error("graceful shutdown did not finish in time, exiting",
            {core::Attr("bound", std::string("20s"))});
  // The shutdown thread still uses the daemon: both stay alive until the process ends, which must
  // then skip every destructor.
  (void)closer.release();
  (void)d.release();
  cli::EndAtOnceAfterCommand();
  return core::Fail(core::Error::New("graceful shutdown did not finish within 20s"));
}

}  // namespace dovrik::daemon_command
