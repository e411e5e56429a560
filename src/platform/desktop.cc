#include "platform/desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/file_path.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace dovrik::platform {

namespace {

constexpr int kFileManagerCallMillis = 3000;

// Openers that outlived their wait, reaped once they end so that none stays a zombie.
std::mutex lingering_mu;
std::vector<pid_t> lingering;  // guarded by lingering_mu

void ReapLingering() {
  std::lock_guard lock(lingering_mu);
  std::erase_if(lingering, [](pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) != 0;
  });
}

core::Error CheckDesktopPath(const std::string& path, bool refuse_quote) {
  if (path.empty()) return core::Invalid("path", "required");
  if (path.find('\0') != std::string::npos ||
      (refuse_quote && path.find('"') != std::string::npos)) {
    return core::Invalid("path", "invalid path");
  }
  if (!core::IsAbsFilePath(path)) return core::Invalid("path", "must be an absolute path");
  return {};
}

// Starts argv in a session of its own with no inherited descriptors and waits up to wait: the exit
// status, or none when it still runs.
core::Result<std::optional<int>> StartAndWait(const std::vector<std::string>& argv,
                                              core::Duration wait) {
  ReapLingering();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actions_owner(
      &actions, posix_spawn_file_actions_destroy);
  std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attr_owner(
      &attr, posix_spawnattr_destroy);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string& program = argv.front();
  std::string name = program.substr(program.rfind('/') + 1);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
      rc != 0) {
    return core::Fail(Errno(fmt::format("start {}", name), "", rc));
  }
  // Through syscall: the glibc header of this release lacks C linkage for pidfd_open.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool ended = true;
  if (pidfd) {
    pollfd p{.fd = pidfd.Get(), .events = POLLIN, .revents = 0};
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    int n = 0;
    do {
      n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, millis)));
    } while (n < 0 && errno == EINTR);
    ended = n > 0;
  }
  if (!ended) {
    std::lock_guard lock(lingering_mu);
    lingering.push_back(pid);
    return std::optional<int>();
  }
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return core::Fail(Errno(fmt::format("wait {}", name), ""));
  return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

core::Result<void> RunOpener(const std::string& path, const DesktopOptions& options) {
  std::string opener = options.xdg_open;
  if (opener.empty()) {
    auto found = LookPath("xdg-open", Getenv("PATH"));
    if (!found) {
      return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "xdg-open not found"));
    }
    opener = *found;
  }
  auto status = StartAndWait({opener, path}, options.wait);
  if (!status) return core::Fail(status.error());
  // Still running after the wait: the application has the file.
  if (status->has_value() && **status != 0) {
    return core::Fail(core::Errorf("xdg-open: exit status {}", **status));
  }
  return {};
}

template <class T>
struct GUnref {
  void operator()(T* p) const { g_object_unref(p); }
};

// Asks the file manager on the bus to show path; false when none answers.
bool ShowItemsOnBus(const std::string& path, const std::string& bus_address) {
  GError* err = nullptr;
  gchar* address = bus_address.empty()
                       ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err)
                       : g_strdup(bus_address.c_str());
  if (address == nullptr) {
    g_clear_error(&err);
    return false;
  }
  // A private connection: the process-wide shared one would keep the first bus address forever.
  std::unique_ptr<GDBusConnection, GUnref<GDBusConnection>> conn(
      g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err));
  g_free(address);
  if (!conn) {
    g_clear_error(&err);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (uri == nullptr) {
    g_clear_error(&err);
    g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
    return false;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  GVariant* reply = g_dbus_connection_call_sync(
      conn.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kFileManagerCallMillis, nullptr, &err);
  g_free(uri);
  bool shown = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&err);
  g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
  return shown;
}

}  // namespace

core::Result<void> OpenPath(const std::string& path, const DesktopOptions& options) {
  if (core::Error e = CheckDesktopPath(path, false)) return core::Fail(e);
  return RunOpener(path, options);
}

core::Result<void> RevealPath(const std::string& path, const DesktopOptions& options) {
  if (core::Error e = CheckDesktopPath(path, true)) return core::Fail(e);
  if (ShowItemsOnBus(path, options.bus_address)) return {};
  return RunOpener(core::JoinFilePath(path, ".."), options);
}

}  // namespace dovrik::platform
