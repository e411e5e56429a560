// Opening and revealing files: a stand-in opener script records its arguments, and a private
// D-Bus daemon with a stand-in FileManager1 service answers the reveal.
#include "platform/desktop.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/file_testing.h"
#include "platform/scoped_temp_dir.h"
#include "support/child_process.h"
#include "support/wait.h"

namespace dovrik::platform {
namespace {

// An opener that writes each argument on a line of record, then exits with status.
std::string WriteOpener(const ScopedTempDir& tmp, const std::string& record, int status,
                        bool linger = false) {
  std::string path = tmp.Path(fmt::format("opener-{}-{}", status, linger));
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record << "'\n"
                      << (linger ? "exec sleep 3\n" : "") << "exit " << status << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(OpenPath, RefusesBeforeStartingAnything) {
  ScopedTempDir tmp("dovrik-desktop");
  std::string record = tmp.Path("record");
  DesktopOptions options{.xdg_open = WriteOpener(tmp, record, 0), .bus_address = "unix:path=/nonexistent"};
  struct Row {
    const char* name;
    std::string path;
    bool reveal;
    std::string message;
  } rows[] = {
      {"empty", "", false, "required"},
      {"relative", "docs/a.txt", false, "must be an absolute path"},
      {"nul", std::string("/tmp/a\0b", 8), false, "invalid path"},
      {"quote in reveal", "/tmp/say \"hi\".txt", true, "invalid path"},
      {"relative reveal", "a.txt", true, "must be an absolute path"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto done = row.reveal ? RevealPath(row.path, options) : OpenPath(row.path, options);
    ASSERT_FALSE(done);
    auto v = core::As<core::ValidationError>(done.error());
    ASSERT_TRUE(v) << done.error().Message();
    EXPECT_EQ(v->field, "path");
    EXPECT_EQ(v->message, row.message);
  }
  EXPECT_FALSE(std::ifstream(record).good());
}

TEST(OpenPath, RunsTheOpenerWithThePathAsItsOnlyArgument) {
  ScopedTempDir tmp("dovrik-desktop");
  std::string record = tmp.Path("record");
  // Shell syntax in the name stays text: no shell reads the command line.
  std::string file = tmp.Path("a b $(touch pwned) ;x.txt");
  std::ofstream(file) << "x";
  ASSERT_TRUE(OpenPath(file, {.xdg_open = WriteOpener(tmp, record, 0)}));
  EXPECT_EQ(testing::ReadFileText(record), file + "\n");
  EXPECT_FALSE(std::ifstream(tmp.Path("pwned")).good());

  auto failed = OpenPath(file, {.xdg_open = WriteOpener(tmp, record, 3)});
  EXPECT_EQ(core::ErrorText(failed), "xdg-open: exit status 3");

  // Still running when the wait ends: the application has the file.
  EXPECT_TRUE(OpenPath(file, {.xdg_open = WriteOpener(tmp, record, 0, true),
                              .wait = std::chrono::milliseconds(20)}));

  auto missing = OpenPath(file, {.xdg_open = tmp.Path("no-such-opener")});
  EXPECT_EQ(core::ErrorText(missing), "start no-such-opener: no such file or directory");
}

// The FileManager1 service of a file manager, on its own thread and main context.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    thread_ = std::jthread([this, address] { Run(address); });
    EXPECT_TRUE(testsupport::WaitUntil([this] { return ready_.load(); }));
  }
  ~FakeFileManager() {
    stop_ = true;
    if (context_ != nullptr) g_main_context_wakeup(context_);
  }
  std::vector<std::string> Shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  static constexpr const char* kXML =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
      "<arg type='s' name='startupId' direction='in'/></method>"
      "</interface></node>";

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    if (std::string_view(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(fm->mu_);
      while (g_variant_iter_next(uris, "&s", &uri)) fm->shown_.push_back(uri);
      g_variant_iter_free(uris);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void Run(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXML, nullptr);
    GDBusInterfaceVTable vtable{};
    vtable.method_call = &OnCall;
    if (conn != nullptr) {
      g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned != nullptr) g_variant_unref(owned);
    } else {
      ADD_FAILURE() << "connect to the test bus: " << (err ? err->message : "?");
      g_clear_error(&err);
    }
    ready_ = true;
    while (!stop_) g_main_context_iteration(context_, TRUE);
    if (conn != nullptr) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  GMainContext* context_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> shown_;  // guarded by mu_
  std::jthread thread_;
};

TEST(RevealPath, ShowsTheItemThroughTheFileManagerElseOpensTheFolder) {
  ScopedTempDir tmp("dovrik-desktop");
  auto bus = testsupport::ChildProcess::Start(
      {.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1",
                "--address=unix:path=" + tmp.Path("bus")},
       .pipe_stdout = true});
  if (!bus) GTEST_SKIP() << "no dbus-daemon: " << bus.error().Message();
  auto address = bus->ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(address) << address.error().Message();

  std::string record = tmp.Path("record");
  std::string file = tmp.Path("a b.txt");
  std::ofstream(file) << "x";
  DesktopOptions options{.xdg_open = WriteOpener(tmp, record, 0), .bus_address = *address};

  // No file manager on the bus: the parent folder is opened.
  ASSERT_TRUE(RevealPath(file, options));
  EXPECT_EQ(testing::ReadFileText(record), tmp.Path() + "\n");
  ::unlink(record.c_str());

  {
    FakeFileManager fm(*address);
    ASSERT_TRUE(RevealPath(file, options));
    EXPECT_EQ(fm.Shown(), std::vector<std::string>{"file://" + tmp.Path("a%20b.txt")});
  }
  EXPECT_FALSE(std::ifstream(record).good());
}

}  // namespace
}  // namespace dovrik::platform
