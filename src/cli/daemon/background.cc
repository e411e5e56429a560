// The background start: a detached copy of this executable (a new session, standard streams in
// dovrik-output.log), polled every 100 ms until it answers, exits or 10 seconds pass.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/daemon/run.h"
#include "cli/exit_error.h"
#include "cli/output.h"
#include "cli/program_paths.h"
#include "config/instance.h"
#include "config/paths.h"
#include "core/json.h"
#include "daemon/health.h"
#include "platform/child.h"
#include "platform/env.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::daemon_command {

namespace {

// Pause between two probes; with the 10 second bound this allows roughly 100 rounds.
constexpr auto kBackgroundTick = std::chrono::milliseconds(100);

// JSON form of the outcome. running keeps its default of true because a result is built only after
// a daemon has answered.
struct BackgroundResult {
  bool running = true;
  bool already_running = false;
  int64_t pid = 0;
  int64_t port = 0;
  std::string url;
  std::string version;

  template <class V>
  void Fields(V& v) {
    v("running", running);
    v("alreadyRunning", already_running);
    v("pid", pid);
    v("port", port);
    v("url", url);
    v("version", version);
  }
};

// Serves both the daemon found before any start and the one that answers during polling. The
// version comes from the health answer, the pid and port from the daemon's own record.
core::Result<void> ReportBackground(std::FILE* out, bool json, const std::string& version,
                                    bool already_running, const config::DaemonInfo& info) {
  const std::string url = fmt::format("http://127.0.0.1:{}", info.port);
  if (json) {
    return cli::PrintJSON(out, core::ToJson(BackgroundResult{.already_running = already_running,
                                                             .pid = info.pid,
                                                             .port = info.port,
                                                             .url = url,
                                                             .version = version}));
  }
  return cli::PrintText(out, fmt::format("Dovrik daemon {} (pid {}): {}\n",
                                         already_running ? "already running" : "started",
                                         info.pid, url));
}

// Opens the output log, keeping a previous non-empty one as "<path>.1".
core::Result<platform::UniqueFd> OpenDaemonOutput(const std::string& path) {
  struct stat st {};
  // A missing, empty or non-regular file is left in place. rename replaces an older ".1", so one
  // previous log is kept. A failed rename is ignored, and the open below then truncates the old
  // text.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  // O_APPEND puts each write at the current end of the file, which matters as standard output and
  // standard error share it. The mode 0600 applies only when the file is created; an existing file
  // keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return core::Fail(platform::Errno("open", path));
  }
  return platform::UniqueFd(fd);
}

// The child detached (a session of its own), standard input from /dev/null, standard output and
// error in output, this process's environment, signals at their default.
core::Result<platform::Child> StartDetachedDaemon(const std::string& exe,
                                                  std::vector<std::string> args, int output) {
  // The executable's path doubles as argv[0]; the arguments follow it.
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::Child::Start({.argv = std::move(argv),
                                 .env = platform::EnvironmentWith({}),
                                 .out_fd = output,
                                 .err_fd = output,
                                 .detached = true});
}

// How a child ended, as "exit status 1" or "signal: killed".
std::string ExitText(const platform::ProcessExit& exit) {
  // A signal of 0 means that the process ended by itself. Otherwise the system's name is used with
  // a small first letter, so "Killed" becomes "signal: killed".
  if (exit.signal == 0) return fmt::format("exit status {}", exit.exit_code);
  std::string name = ::strsignal(exit.signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
  return "signal: " + name;
}

}  // namespace

core::Result<void> RunDaemonBackground(const core::Context& ctx, int port, const std::string& level,
                                       std::FILE* out, bool json) {
  auto paths = cli::ResolvePaths();
  if (!paths) return core::Fail(paths.error());
  if (auto made = paths->EnsureDirs(); !made) return core::Fail(made.error());

  // Probing first avoids a needless start. The port and level asked for are not passed on to a
  // daemon that already runs.
  if (daemon::RunningDaemon running = daemon::FindRunningDaemon(*paths); running.answers) {
    return ReportBackground(out, json, running.health.version, true, running.info);
  }
  auto exe = cli::self_executable();
  if (!exe) return core::Fail(core::Wrap(exe.error(), "cannot locate the dovrik executable"));

  std::vector<std::string> args = {"daemon"};
  // Portable mode is on the command line too, not only in the inherited environment.
  if (std::string home = config::PortableHome(); !home.empty()) {
    // --home goes in front of "daemon", as a flag of the root. With a home of /x, port 8080 and
    // level debug the arguments are: --home /x daemon --port 8080 --log-level debug.
    args.insert(args.begin(), {"--home", home});
  }
  // 0 and the empty level mean "not given"; leaving them out lets the child apply its own
  // settings.
  if (port != 0) args.insert(args.end(), {"--port", std::to_string(port)});
  if (!level.empty()) args.insert(args.end(), {"--log-level", level});

  const std::string output_path = paths->logs + "/dovrik-output.log";
  auto output = OpenDaemonOutput(output_path);
  if (!output) return core::Fail(output.error());
  auto child = StartDetachedDaemon(*exe, args, output->Get());
  // The child has its own copies of the descriptor, so this one is closed whether or not the start
  // worked.
  output->Reset();
  if (!child) return core::Fail(core::Wrap(child.error(), "start the daemon"));
  // Kept to tell, once a daemon answers, whether it is the one started here.
  const pid_t child_pid = child->Pid();

  const std::string hint =
      fmt::format("see {} and {}", paths->logs + "/dovrik.log", output_path);
  const auto deadline = std::chrono::steady_clock::now() + kBackgroundStartBound;
  bool child_gone = false;
  while (true) {
    if (daemon::RunningDaemon running = daemon::FindRunningDaemon(*paths); running.answers) {
      // If two callers start at the same moment, the daemon that answers may be the other one. Its
      // pid then differs from child_pid and it is reported as already running.
      return ReportBackground(out, json, running.health.version, running.info.pid != child_pid,
                              running.info);
    }
    // This is both the pause between probes and the cancellation point: a true result means that
    // the context ended.
    if (ctx.WaitFor(kBackgroundTick)) return core::Fail(ctx.Err());
    // Once the child's end has been seen it is not asked for again; later rounds only probe for
    // the daemon that holds the lock.
    if (!child_gone) {
      auto ended = child->WaitExit(core::Duration::zero());
      // Two levels are tested: whether the wait itself worked, and whether it brought an exit. The
      // zero duration makes it a poll, so a child that still runs does not hold up the loop.
      if (ended && *ended) {
        child_gone = true;
        // A daemon started at the same moment by another caller may hold the lock: wait for it.
        if (!config::LockHeld(paths->LockFile())) {
          return core::Fail(
              core::Errorf("the daemon stopped during start-up: {} ({})", ExitText(**ended), hint));
        }
      }
    }
    // Tested after the probe and the pause, so at least one probe is made. The steady clock keeps
    // the bound unaffected by changes of the system time.
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::Fail(core::Errorf("the daemon did not answer within 10s ({})", hint));
    }
  }
}

}  // namespace dovrik::daemon_command
