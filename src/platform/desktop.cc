#include "platform/desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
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
#include "platform/detached.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"


namespace dovrik::platform {

namespace {

constexpr int kFileManagerCallMillis = 3000;

core::Error CheckDesktopPath(const std::string& path, bool refuse_quote) {
  if (path.empty()) return core::Invalid("path", "required");
  if (path.find('\0') != std::string::npos ||
      (refuse_quote && path.find('"') != std::string::npos)) {
    return core::Invalid("path", "invalid path");
  }
  if (!core::IsAbsFilePath(path)) return core::Invalid("path", "must be an absolute path");
  return {};
}

// Starts argv detached and waits up to wait: the exit status, or none when it still runs.
core::Result<std::optional<int>> StartAndWait(const std::vector<std::string>& argv,
                                              core::Duration wait) {
  auto process = StartDetached(argv);
  if (!process) return core::Fail(process.error());
  return process->WaitFor(wait);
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
