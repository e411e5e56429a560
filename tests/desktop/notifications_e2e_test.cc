// Desktop notifications from the real daemon: a dbus-daemon of the test's own stands in for the
// session bus (DBUS_SESSION_BUS_ADDRESS names it), python-dbusmock's notification_daemon template
// answers on it and logs every Notify, and downloads come from the scriptable test server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/instance.h"
#include "config/paths.h"
#include "core/json.h"
#include "core/text.h"
#include "daemon/health.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/scoped_temp_dir.h"
#include "support/dbus_mock.h"
#include "support/dovrik_process.h"
#include "support/http_test_server.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

using testsupport::WaitUntil;

// Upper limit for every wait in this file; it is spent in full only when a test is about to fail.
constexpr auto kBound = std::chrono::seconds(60);

// Each test calls Serve before StartDaemon, then Download, and judges the outcome from two logs:
// the mock's record of calls and the daemon's own debug records.
class DesktopNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = testsupport::HomePaths(home_.Path());
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    ASSERT_TRUE(platform::MakeDirs(dl_));
    ASSERT_TRUE(platform::MakeDirs(home_.Path() + "/bus"));
    auto server = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // The settings below name this route as connectivityCheckUrl, so that check is answered by the
    // test server with an empty 204.
    ASSERT_TRUE(server_->SetRoute({{"path", "/probe"}, {"status", 204}}));
    ASSERT_TRUE(server_->SetRoute({{"path", "/file"}, {"body", "contents"}}));
    auto bus = testsupport::TestBus::Start(home_.Path() + "/bus");
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
    // Kept as an optional so that TearDown can tell a variable that was unset from one that was
    // set to an empty string.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_address_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
    // Chosen before the settings are written because the same number goes into api.port there and
    // into the URL that Download calls.
    port_ = testsupport::FreeLoopbackPort();
    // Debug records show what the notifier did with each toast.
    ASSERT_TRUE(platform::WriteFileAtomic(
        paths_.SettingsFile(),
        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}}, "connectivityCheckUrl": "{}"}},
                        "downloads": {{"retry": {{"maxRetries": 0}}}},
                        "privacy": {{"logLevel": "debug"}},
                        "api": {{"port": {}}}}})",
                    server_->Url("/probe"), port_),
        0600));
  }
  void TearDown() override {
    if (old_address_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // Null when a test ended before StartDaemon. The exit code is dropped here; the test that
    // cares about it waits for the daemon itself.
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      (void)daemon_->WaitFor(kBound);
    }
  }

  // The notification service, listing capabilities (empty: the template's, body-markup among
  // them).
  void Serve(const std::string& capabilities) {
    std::vector<std::string> args{"-t", "notification_daemon"};
    // With "body" the template gets {"capabilities": "body"}, a list without body-markup, so the
    // daemon has to send plain text.
    if (!capabilities.empty()) {
      args.insert(args.end(), {"-p", R"({"capabilities": ")" + capabilities + R"("})"});
    }
    ASSERT_TRUE(bus_->Mock("org.freedesktop.Notifications", false, args, mock_log_));
  }
  void StartDaemon() {
    daemon_ = std::make_unique<testsupport::DovrikProcess>(testsupport::DovrikExe(), home_.Path(),
                                                           std::vector<std::string>{"daemon"});
    // Ready means that the info file names this very process, so a record with another pid does
    // not count, and that the port it gives answers the health check.
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto info = config::ReadDaemonInfo(paths_);
          return info && info->pid == daemon_->Pid() && daemon::CheckHealth(info->port);
        },
        kBound))
        << daemon_->Err();
  }
  // Adds a download of /file named name and waits until it completed.
  void Download(const std::string& name) {
    // Read on each call, after StartDaemon. The file's text is trimmed because a line break inside
    // the header value would spoil the request.
    std::ifstream in(paths_.TokenFile());
    std::stringstream token;
    token << in.rdbuf();
    const std::string auth = "Authorization: Bearer " + std::string(core::TrimSpace(token.str()));
    const std::string api = fmt::format("http://127.0.0.1:{}/api/v1/tasks", port_);
    core::Json req = {{"url", server_->Url("/file")}, {"dir", dl_}, {"name", name}};
    platform::LimitedBuffer out(1 << 20);
    // The arguments go as a vector, so a name such as "report & co.txt" needs no shell quoting.
    // With -f curl exits non-zero on an HTTP error status, which the exit code check then catches.
    auto added = platform::RunProcess(
        core::Context::Background(),
        {.argv = {"/usr/bin/curl", "-sf", "-H", auth, "-H", "Content-Type: application/json",
                  "--data-binary", req.dump(), api},
         .out = &out});
    ASSERT_TRUE(added && added->exit_code == 0) << out.String();
    auto task = core::ParseJson(out.String());
    ASSERT_TRUE(task && task->is_object()) << out.String();
    const std::string id = task->value("id", std::string());
    std::string status;
    // The result is not checked here: after a timeout status holds the last value seen, and the
    // comparison below fails showing it. "failed" also ends the wait, so a broken download does
    // not use up the whole bound.
    WaitUntil(
        [&] {
          platform::LimitedBuffer got(1 << 20);
          auto r = platform::RunProcess(
              core::Context::Background(),
              {.argv = {"/usr/bin/curl", "-sf", "-H", auth, api + "/" + id}, .out = &got});
          auto t = core::ParseJson(got.String());
          // A poll that fails or returns no object counts as an empty status, and polling goes on.
          status = r && t && t->is_object() ? t->value("status", std::string()) : "";
          return status == "completed" || status == "failed";
        },
        kBound);
    ASSERT_EQ(status, "completed") << DaemonLog();
  }
  std::vector<std::string> Notifies() const {
    std::vector<std::string> calls;
    for (const std::string& c : testsupport::MockCalls(mock_log_)) {
      // The trailing space matches the whole method name, leaving out the other calls the service
      // receives.
      if (c.starts_with("Notify ")) calls.push_back(c);
    }
    return calls;
  }
  std::vector<std::string> WaitNotifies(size_t n) const {
    // EXPECT rather than ASSERT, since gtest's fatal checks cannot be used in a function that
    // returns a value. The log is read again afterwards, so a surplus toast already logged shows
    // up in the caller's comparison.
    EXPECT_TRUE(WaitUntil([&] { return Notifies().size() >= n; }, kBound)) << DaemonLog();
    return Notifies();
  }
  std::string DaemonLog() const {
    // Reads at most 64 MiB; an unreadable log counts as empty, so waits on it simply keep polling.
    return platform::ReadFileLimited(paths_.logs + "/dovrik.log", 64 << 20).value_or("");
  }
  // The daemon's records of the notifier, one a line.
  std::vector<core::Json> NotifierRecords() const {
    std::vector<core::Json> records;
    std::istringstream in(DaemonLog());
    for (std::string line; std::getline(in, line);) {
      auto r = core::ParseJson(line);
      // Lines that do not parse, such as one still being written, are skipped.
      if (r && r->is_object() && r->value("component", std::string()) == "notifier") {
        records.push_back(*r);
      }
    }
    return records;
  }
  size_t Records(std::string_view msg) const {
    size_t n = 0;
    // The comparison adds 1 or 0; the message must match in full.
    for (const core::Json& r : NotifierRecords()) n += r.value("msg", std::string()) == msg;
    return n;
  }
  // The mock's log line for one toast. The body is inserted as given, so callers write the
  // escaping they expect. Replaced id 0 means a new notification, and timeout -1 leaves the expiry
  // to the server.
  static std::string Toast(const std::string& body) {
    return fmt::format(R"(Notify "Dovrik" 0 "dovrik" "Download complete" "{}" [] )"
                       R"({{"suppress-sound": True, "desktop-entry": "dovrik"}} -1)",
                       body);
  }

  // Must stay ahead of dl_ and mock_log_, whose initializers use its path; members are initialized
  // in declaration order. It is also destroyed last, after the daemon and the bus.
  platform::ScopedTempDir home_{"dovrik-notify-e2e"};
  config::Paths paths_;
  std::string dl_ = home_.Path() + "/dl";
  std::string mock_log_ = home_.Path() + "/notify.log";
  std::unique_ptr<testsupport::HTTPTestServer> server_;
  std::unique_ptr<testsupport::TestBus> bus_;
  std::optional<std::string> old_address_;
  std::unique_ptr<testsupport::DovrikProcess> daemon_;
  int port_ = 0;
};

TEST_F(DesktopNotifications, EachCompletionIsOneToastWithItsNameEscapedForMarkup) {
  Serve("");
  StartDaemon();
  Download("report & co.txt");
  EXPECT_EQ(WaitNotifies(1), (std::vector<std::string>{Toast("report &amp; co.txt")}));
  // The next toast comes after the engine's own notice of the first would have been shown.
  Download("second.txt");
  EXPECT_EQ(WaitNotifies(2), (std::vector<std::string>{
                                 Toast("report &amp; co.txt"),
                                 Toast("second.txt"),
                             }));
}

TEST_F(DesktopNotifications, APlainServerGetsTheNameAsItIsAndTheDesktopAppSilencesIt) {
  Serve("body");
  // The record carries the test's own pid, a process sure to be running throughout.
  const std::string desktop = paths_.config + "/desktop.json";
  ASSERT_TRUE(platform::WriteFileAtomic(
      desktop, fmt::format(R"({{"executable": "/usr/bin/true", "pid": {}}})", ::getpid()), 0600));
  StartDaemon();
  Download("silent.txt");
  ASSERT_TRUE(WaitUntil(
      [&] { return Records("the desktop application runs: the toast is left to it") == 1; },
      kBound))
      << DaemonLog();
  // Removed only once the first toast's record is logged; earlier, "silent.txt" could still find
  // no desktop application and be shown. The single toast expected below proves it was not.
  ASSERT_EQ(::unlink(desktop.c_str()), 0);
  Download("plain & simple.txt");
  EXPECT_EQ(WaitNotifies(1), (std::vector<std::string>{Toast("plain & simple.txt")}));
}

TEST_F(DesktopNotifications, WithoutTheServiceDownloadsCompleteAndOnlyDebugRecordsTell) {
  Serve("");
  StartDaemon();
  // Stopped after the daemon is up, so the service disappears from under a running notifier.
  bus_->StopMocks();
  Download("unseen.txt");
  ASSERT_TRUE(WaitUntil([&] { return Records("native notification failed") == 1; }, kBound))
      << DaemonLog();
  // The daemon is ended before its records are judged, so the log is complete by then.
  daemon_->Signal(SIGTERM);
  auto code = daemon_->WaitFor(kBound);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << daemon_->Err();
  // A record without a level yields "" and fails too.
  for (const core::Json& r : NotifierRecords())
    EXPECT_EQ(r.value("level", ""), "DEBUG") << r.dump();
}

}  // namespace
}  // namespace dovrik
