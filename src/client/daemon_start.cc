/*
 * Locates the local daemon from its files and starts one when none answers. Discover combines the
 * recorded port with the token from ReadToken into a client without contacting anything;
 * EnsureDaemon then probes that client, and if needed picks an executable, starts it detached and
 * repeats discovery and probe until one succeeds. Discovery has to be repeated because port and
 * token are read from files that a starting daemon may still write. One deadline covers the whole
 * of EnsureDaemon, while the caller's own context is checked separately so that cancellation is
 * reported as such.
 */
#include "client/daemon_start.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/errors.h"
#include "config/instance.h"
#include "config/paths.h"
#include "config/token.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/text.h"
#include "platform/detached.h"
#include "platform/env.h"
#include "platform/executable.h"
#include "platform/process.h"

namespace dovrik::client {

namespace {

// Bounds what is read from a file of unknown size. The 64 digits and some surrounding space fit
// easily; a token that starts later than this is not found.
constexpr size_t kMaxTokenFile = 4096;
constexpr auto kFirstHealthWait = std::chrono::seconds(2);
// Limits a single call, so a listener that accepts and then stays silent costs one second and not
// the whole wait.
constexpr auto kHealthCallTimeout = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// "<sentinel text>: <text>" that matches both the sentinel and the cause.
core::Error JoinedError(const core::Error& sentinel, const core::Error& cause, std::string text) {
  // Join keeps both errors reachable for core::Is, and WithMessage replaces only the text that is
  // shown.
  return core::WithMessage(core::Join({sentinel, cause}),
                           fmt::format("{}: {}", sentinel.Message(), text));
}

core::Result<std::string> ReadPrefix(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno has to be taken straight after the failed open, before another library call can
    // overwrite it.
    std::error_code ec(errno, std::generic_category());
    return core::Fail(core::Errorf("open {}: {}", path, ec.message()));
  }
  std::string data(limit, '\0');
  in.read(data.data(), static_cast<std::streamsize>(limit));
  // A file shorter than the limit sets the end and fail bits but not the bad bit, so only the bad
  // bit counts as a read error.
  if (in.bad()) return core::Fail(core::Errorf("read {}: read failed", path));
  // Cuts the zero padding off: 64 digits and a newline leave 65 bytes of the 4096.
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// Asks until the health route answers or ctx ends, and asks at least once. On giving up it returns
// the last health error, which says more than a plain timeout would.
core::Result<void> WaitHealthy(const core::Context& ctx, Client& client) {
  core::Error last;
  while (true) {
    // Derived from ctx, so the nearer of the two deadlines applies.
    auto [call_ctx, cancel] = core::WithTimeout(ctx, kHealthCallTimeout);
    auto health = client.Health(call_ctx);
    cancel();
    if (health) return {};
    last = health.error();
    // Another user's program stays where it is: asking again changes nothing.
    if (core::Is(last, ErrForeignListener)) return core::Fail(last);
    if (ctx.WaitFor(kPollInterval)) return core::Fail(last);
  }
}

}  // namespace

core::Result<std::string> ReadToken(const config::Paths& paths) {
  if (paths.config.empty()) {
    return core::Fail(core::Annotate(ErrTokenInvalid, "no configuration directory"));
  }
  const std::string path = paths.TokenFile();
  auto data = ReadPrefix(path, kMaxTokenFile);
  if (!data) return core::Fail(JoinedError(ErrTokenInvalid, data.error(), data.error().Message()));
  std::string_view token = core::TrimSpace(*data);
  if (!config::ValidToken(token)) {
    return core::Fail(
        core::Annotate(ErrTokenInvalid, fmt::format("unexpected content in {}", path)));
  }
  // The view points into the local buffer, so the token is copied out before that buffer goes
  // away.
  return std::string(token);
}

core::Result<std::shared_ptr<Client>> Discover(const config::Paths& paths,
                                               const std::vector<Option>& options) {
  if (paths.config.empty() || paths.data.empty()) {
    return core::Fail(core::Annotate(ErrDaemonNotRunning, "the Dovrik directories are unknown"));
  }
  auto info = config::DiscoverDaemon(paths);
  if (!info) return core::Fail(info.error());
  // Read after the daemon information on purpose: with neither file present the error is
  // ErrDaemonNotRunning, which lets EnsureDaemon go on to a start. A token error coming first
  // would end it there.
  auto token = ReadToken(paths);
  if (!token) return core::Fail(token.error());
  return New(fmt::format("http://127.0.0.1:{}", info->port), *token, options);
}

core::Result<void> CheckExecutable(const std::string& path) {
  std::error_code ec;
  // Follows symbolic links, so a link to a regular file passes.
  auto status = std::filesystem::status(path, ec);
  if (ec) return core::Fail(core::Errorf("stat {}: {}", path, ec.message()));
  if (!std::filesystem::is_regular_file(status)) {
    return core::Fail(core::Errorf("{} is not a regular file", path));
  }
  return {};
}

core::Result<std::string> DaemonExecutable(std::string_view override_path) {
  const std::string path_list = platform::Getenv("PATH");
  if (override_path.empty()) {
    // The sibling first: the PATH could name a program that only calls itself dovrik.
    if (auto self = platform::ExecutablePath()) {
      const std::string sibling = (std::filesystem::path(*self).parent_path() / "dovrik").string();
      // A missing or unsuitable sibling is no error here; the search just moves on to PATH.
      if (CheckExecutable(sibling)) return sibling;
    }
    if (auto found = platform::LookPath("dovrik", path_list)) return *found;
    return core::Fail(core::Annotate(
        ErrDaemonNotRunning, "the dovrik executable was not found next to this program nor in PATH"));
  }
  const std::string given(override_path);
  // An absolute override is final: if the check fails, neither the sibling nor PATH is tried in
  // its place.
  if (core::IsAbsFilePath(given)) {
    if (auto checked = CheckExecutable(given); !checked) {
      return core::Fail(
          JoinedError(ErrDaemonNotRunning, checked.error(), checked.error().Message()));
    }
    return core::CleanFilePath(given);
  }
  auto found = platform::LookPath(given, path_list);
  if (!found) {
    return core::Fail(JoinedError(ErrDaemonNotRunning, found.error(),
                                  fmt::format("{} not found: {}", given, found.error())));
  }
  return *found;
}

core::Result<std::shared_ptr<Client>> EnsureDaemon(const core::Context& ctx,
                                                   std::string_view override_path,
                                                   core::Duration timeout,
                                                   const std::vector<Option>& options,
                                                   const config::Paths& paths) {
  if (paths.config.empty() || paths.data.empty()) {
    return core::Fail(core::Annotate(ErrDaemonNotRunning, "the Dovrik directories are unknown"));
  }
  if (timeout <= core::Duration::zero()) timeout = kDefaultStartTimeout;
  auto [start_ctx, cancel_start] = core::WithTimeout(ctx, timeout);
  // Cancels the start context on every return path, including the early ones.
  struct CancelOnExit {
    core::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel_start};

  auto found = Discover(paths, options);
  // Only a token error stops here. Other discovery errors, such as missing daemon information,
  // lead on to the start below.
  if (!found && core::Is(found.error(), ErrTokenInvalid)) return core::Fail(found.error());
  if (found) {
    // Nested in start_ctx, so a total timeout of 1 s also cuts this 2 s wait to 1 s.
    auto [first_ctx, cancel_first] = core::WithTimeout(start_ctx, kFirstHealthWait);
    auto healthy = WaitHealthy(first_ctx, **found);
    cancel_first();
    if (healthy) return found;
    (*found)->CloseIdleConnections();
    // Our daemon holds the lock, so a second one would stop at it and leave the port as it is.
    if (core::Is(healthy.error(), ErrForeignListener)) return core::Fail(healthy.error());
  }
  // Looks at the caller's context, so a cancellation during the first wait starts no process.
  if (auto err = ctx.Err()) return core::Fail(err);

  auto exe = DaemonExecutable(override_path);
  if (!exe) return core::Fail(exe.error());
  std::vector<std::string> argv = {*exe, "daemon", "--background"};
  // Portable mode is on the command line too, not only in the inherited environment.
  if (std::string home = config::PortableHome(); !home.empty()) {
    // Goes in after the program name and before the subcommand: dovrik --home <home> daemon
    // --background.
    argv.insert(argv.begin() + 1, {"--home", home});
  }
  auto started = platform::StartDetached(argv);
  if (!started) {
    return core::Fail(JoinedError(ErrDaemonNotRunning, started.error(),
                                  fmt::format("start {}: {}", *exe, started.error())));
  }
  platform::DetachedProcess& process = *started;
  std::optional<core::Error> exit_err;  // set once the starter ended; null error for status 0
  core::Error last;
  while (true) {
    // Runs again each round because the new daemon may record another port. A token error is only
    // remembered here, unlike before the start, as the files may still be changing.
    auto client = Discover(paths, options);
    if (client) {
      auto [call_ctx, cancel_call] = core::WithTimeout(start_ctx, kHealthCallTimeout);
      auto health = (*client)->Health(call_ctx);
      cancel_call();
      if (health) return client;
      last = health.error();
      (*client)->CloseIdleConnections();
    } else {
      last = client.error();
      // Gives up early only if the starter failed, no daemon is recorded and nobody holds the
      // lock. A held lock means that another daemon may still be coming up, and a starter that
      // ended with status 0 leaves a null error, so both cases keep waiting for the deadline.
      if (exit_err && *exit_err && core::Is(last, ErrDaemonNotRunning) &&
          !config::LockHeld(paths.LockFile())) {
        return core::Fail(JoinedError(ErrDaemonNotRunning, *exit_err,
                                      fmt::format("{} daemon --background: {}", *exe, *exit_err)));
      }
    }
    if (!exit_err) {
      // Serves as the pause between rounds too: it waits up to 100 ms for the starter to end. A
      // failure of the wait itself is recorded like a failed exit, after which the process is not
      // waited for again.
      auto status = process.WaitFor(kPollInterval);
      if (!status) {
        exit_err = status.error();
      } else if (status->has_value()) {
        exit_err = **status == 0 ? core::Error()
                                 : core::Errorf("exit status {}", **status);
        // The rest of the tick, as the process ended before it.
        start_ctx.WaitFor(kPollInterval / 2);
      }
    } else {
      start_ctx.WaitFor(kPollInterval);
    }
    // Must come before the start_ctx check: cancelling ctx ends start_ctx as well, and the caller
    // would otherwise get a "not ready" error for its own cancellation.
    if (auto err = ctx.Err()) return core::Fail(err);
    if (start_ctx.IsDone()) {
      return core::Fail(core::Annotate(
          ErrDaemonNotRunning, fmt::format("not ready {} after starting {} (last error: {})",
                                           core::FormatDuration(timeout), *exe, last)));
    }
  }
}

}  // namespace dovrik::client
