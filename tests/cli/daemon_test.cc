// `dovrik daemon` as a user runs it: the real executable in a home of its own, polled over its
// loopback health route, stopped with SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/instance.h"
#include "config/paths.h"
#include "core/json.h"
#include "daemon/health.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "support/child_process.h"
#include "support/dovrik_process.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

namespace fs = std::filesystem;
using testsupport::DovrikProcess;
using testsupport::WaitUntil;

constexpr auto kBound = std::chrono::seconds(60);

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DovrikDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = {.config = home_.Path() + "/config",
              .data = home_.Path() + "/data",
              .cache = home_.Path() + "/cache",
              .logs = home_.Path() + "/data/logs"};
    port_ = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    // The connectivity probe goes to a closed loopback port with a secret in its query: the probe
    // fails at once and its record carries the URL.
    ASSERT_TRUE(platform::WriteFileAtomic(
        paths_.SettingsFile(),
        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                         "connectivityCheckUrl": "http://127.0.0.1:1/probe?token={}"}},
                        "api": {{"port": {}}}}})",
                    kPlanted, port_),
        0600));
  }
  std::string LogText() const { return Slurp(paths_.logs + "/dovrik.log"); }
  // The daemon of daemon.json once it answers its health route.
  std::optional<config::DaemonInfo> Answering() {
    std::optional<config::DaemonInfo> found;
    WaitUntil(
        [&] {
          auto info = config::ReadDaemonInfo(paths_);
          if (!info || !daemon::CheckHealth(info->port)) return false;
          found = *info;
          return true;
        },
        kBound);
    return found;
  }
  bool LockFree() {
    auto lock = config::AcquireLock(paths_.LockFile());
    if (!lock) return false;
    (*lock)();
    return true;
  }

  static constexpr const char* kPlanted = "planted-7f3a9c";
  platform::ScopedTempDir home_{"dovrik-daemon-e2e"};
  config::Paths paths_;
  int port_ = 0;
};

TEST_F(DovrikDaemon, ForegroundServesRefusesASecondAndStopsOnSIGTERM) {
  // A log just under its bound: the daemon's first records rotate it.
  ASSERT_TRUE(platform::MakeDirs(paths_.logs));
  { std::ofstream(paths_.logs + "/dovrik.log") << std::string((10 << 20) - 10, 'x') << "\n"; }

  DovrikProcess d(testsupport::DovrikExe(), home_.Path(), {"daemon", "--log-level", "debug"});
  ASSERT_TRUE(d.Started());
  auto info = Answering();
  ASSERT_TRUE(info) << d.Err() << LogText();
  EXPECT_EQ(info->pid, d.Pid());
  EXPECT_EQ(info->port, port_);
  EXPECT_EQ(*platform::FileMode(paths_.DaemonFile()) & 0777, 0600u);

  DovrikProcess second(testsupport::DovrikExe(), home_.Path(), {"daemon"});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Err(), fmt::format("dovrik: a Dovrik daemon is already running (pid {}): "
                                      "http://127.0.0.1:{}\n",
                                      d.Pid(), port_));
  EXPECT_TRUE(fs::exists(paths_.DaemonFile()));

  ASSERT_TRUE(WaitUntil([&] { return LogText().find("connectivity probe failed") !=
                                     std::string::npos; }, kBound))
      << LogText();
  d.Signal(SIGTERM);
  auto code = d.WaitFor(kBound);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << d.Err();
  EXPECT_EQ(d.Err(), "");
  EXPECT_FALSE(fs::exists(paths_.DaemonFile()));
  EXPECT_TRUE(LockFree());

  const std::string log = LogText();
  EXPECT_NE(log.find("\"msg\":\"shutdown requested by a signal\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"daemon stopped\""), std::string::npos) << log;
  EXPECT_EQ(log.find(kPlanted), std::string::npos) << log;
  const std::string token = Slurp(paths_.TokenFile());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(log.find(token.substr(0, 64)), std::string::npos);
  int rotated = 0;
  for (const auto& e : fs::directory_iterator(paths_.logs)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("dovrik-") && name != "dovrik-output.log") {
      ++rotated;
      EXPECT_EQ(fs::file_size(e.path()), (size_t{10} << 20) - 9);
    }
  }
  EXPECT_EQ(rotated, 1);
}

TEST_F(DovrikDaemon, BackgroundReturnsOnceItAnswers) {
  DovrikProcess start(testsupport::DovrikExe(), home_.Path(), {"daemon", "--background"});
  ASSERT_EQ(start.Wait(), 0) << start.Err();
  // It answers as soon as the start returned.
  auto info = config::ReadDaemonInfo(paths_);
  ASSERT_TRUE(info) << start.Out();
  ASSERT_TRUE(daemon::CheckHealth(info->port));
  EXPECT_EQ(start.Out(), fmt::format("Dovrik daemon started (pid {}): http://127.0.0.1:{}\n",
                                     info->pid, port_));
  EXPECT_NE(info->pid, start.Pid());

  DovrikProcess again(testsupport::DovrikExe(), home_.Path(), {"--json", "daemon", "--background"});
  ASSERT_EQ(again.Wait(), 0) << again.Err();
  auto doc = core::ParseJson(again.Out());
  ASSERT_TRUE(doc) << again.Out();
  EXPECT_EQ((*doc)["running"], true);
  EXPECT_EQ((*doc)["alreadyRunning"], true);
  EXPECT_EQ((*doc)["pid"], info->pid);
  EXPECT_EQ((*doc)["url"], fmt::format("http://127.0.0.1:{}", port_));

  ::kill(static_cast<pid_t>(info->pid), SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return !config::ProcessAlive(info->pid) && LockFree(); }, kBound));
  EXPECT_FALSE(fs::exists(paths_.DaemonFile()));
  EXPECT_TRUE(fs::exists(paths_.logs + "/dovrik-output.log"));

  // A child that cannot open its database ends at once; the start says so with both logs.
  { std::ofstream(paths_.logs + "/dovrik-output.log") << "earlier run\n"; }
  fs::remove(paths_.DatabaseFile());
  ASSERT_TRUE(platform::MakeDirs(paths_.DatabaseFile() + "/blocked"));
  DovrikProcess broken(testsupport::DovrikExe(), home_.Path(), {"daemon", "--background"});
  EXPECT_EQ(broken.Wait(), 1);
  EXPECT_EQ(broken.Err(),
            fmt::format("dovrik: the daemon stopped during start-up: exit status 1 (see {} and {})\n",
                        paths_.logs + "/dovrik.log", paths_.logs + "/dovrik-output.log"));
  EXPECT_EQ(Slurp(paths_.logs + "/dovrik-output.log.1"), "earlier run\n");
  EXPECT_NE(LogText().find("\"msg\":\"daemon start failed\""), std::string::npos);
  EXPECT_NE(LogText().find("open the database: "), std::string::npos);
}

TEST_F(DovrikDaemon, RefusesBadFlagsAsUsageErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"daemon", "--port", "70000"}, "dovrik: --port must be between 1 and 65535\n"},
      {{"daemon", "--port=-1"}, "dovrik: --port must be between 1 and 65535\n"},
      {{"daemon", "--log-level", "verbose"},
       "dovrik: invalid log level \"verbose\" (debug, info, warn or error)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    DovrikProcess p(testsupport::DovrikExe(), home_.Path(), row.args);
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_EQ(p.Err(), row.err + "Run 'dovrik daemon --help' for usage.\n");
  }
  EXPECT_FALSE(fs::exists(paths_.DaemonFile()));
}

}  // namespace
}  // namespace dovrik
