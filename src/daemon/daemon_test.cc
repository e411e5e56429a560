/*
 * Starts real daemons inside the test process, each on a temporary home and a free loopback port,
 * and checks them from outside: through the health check, daemon.json, the lock file, the database
 * file and the log kept in memory. Features are passed in as small setup functions, so a test
 * decides what registers, throws or blocks. Most tests follow one path: write the settings, start,
 * look at what was published, close, then see that the lock and the port are free again.
 */
#include "daemon/daemon.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "api/testing/http_client_testing.h"
#include "apiutil/answer.h"
#include "config/instance.h"
#include "config/manager.h"
#include "config/token.h"
#include "core/errors.h"
#include "core/json.h"
#include "daemon/health.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "support/child_process.h"
#include "support/stub_downloader.h"
#include "support/wait.h"

namespace dovrik::daemon {
namespace {

namespace fs = std::filesystem;
using feature::Deps;
using feature::Feature;
using feature::FeatureHandle;
using feature::Hooks;

// A file that cannot be opened gives an empty text, not a failure; the check of the database's
// -wal file relies on this.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two features that both use this module claim the same method and path, which is how the
// collision test makes its conflict.
class PingModule final : public apiutil::Module {
 public:
  void RegisterRoutes(apiutil::Router& router) override {
    router.Handle("GET", "/api/v1/test/ping", [](apiutil::ResponseWriter& w, apiutil::Request&) {
      apiutil::WriteJSON(w, 200, core::Json::object({{"pong", true}}));
    });
  }
};

// A route whose handler returns only when the test lets it, whatever it is told meanwhile.
class StuckModule final : public apiutil::Module {
 public:
  void RegisterRoutes(apiutil::Router& router) override {
    router.Handle("GET", "/api/v1/test/stuck",
                  [this](apiutil::ResponseWriter& w, apiutil::Request&) {
                    // Set before the wait, so a test that sees it knows the handler is running and
                    // about to block.
                    entered = true;
                    release.Wait();
                    apiutil::WriteJSON(w, 200, core::Json::object({{"late", true}}));
                  });
  }
  std::atomic<bool> entered{false};
  // Must be replaced before the daemon starts, as the handler reads it on a request thread without
  // a lock.
  core::Context release = core::Context::Background();
};

// A home of its own per test: DOVRIK_HOME points the vault at its file back end.
class DaemonTest : public ::testing::Test {
 protected:
  // The variable is set before the paths are resolved, so that they fall below the temporary home
  // and not in the user's own folders.
  void SetUp() override {
    ::setenv("DOVRIK_HOME", home_.Path().c_str(), 1);
    auto paths = config::ResolvePaths();
    ASSERT_TRUE(paths);
    paths_ = *paths;
    port_ = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    // Doubled braces are fmt's escape for one: with port 9810 the file reads {"network": {"proxy":
    // {"mode": "none"}}, "api": {"port": 9810}}.
    ASSERT_TRUE(platform::WriteFileAtomic(
        paths_.SettingsFile(),
        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}}}}, "api": {{"port": {}}}}})",
                    port_),
        0600));
  }
  // The environment belongs to the whole process, so the variable would otherwise reach the tests
  // that run after this one.
  void TearDown() override { ::unsetenv("DOVRIK_HOME"); }

  // Port 0 leaves the choice to the settings file, which is why the daemon comes up on port_. A
  // null level means that no shared level is handed in.
  DaemonOptions Options(std::vector<Feature> features = {}) {
    return {.paths = paths_,
            .logger = log_,
            .level = nullptr,
            .port = 0,
            .version = "9.9.9",
            .features = std::move(features)};
  }
  std::string Log() const { return out_->Contents(); }
  // Finds out by taking the lock. The value returned is the release function, called at once, so
  // the question itself does not block a later start.
  bool LockFree() {
    auto lock = config::AcquireLock(paths_.LockFile());
    if (!lock) return false;
    (*lock)();
    return true;
  }

  // Declared first and so destroyed last: the folder outlives the other members.
  platform::ScopedTempDir home_{"dovrik-daemon"};
  config::Paths paths_;
  int port_ = 0;
  std::shared_ptr<core::MemoryWriter> out_ = std::make_shared<core::MemoryWriter>();
  // Uses out_ in its initializer, so out_ has to come before it. Debug level keeps every record
  // for the tests to search.
  core::Logger log_{core::NewJSONHandler(out_, {.level = core::Level::kDebug})};
};

// Follows one daemon through its whole life with a feature that works and one that throws. The
// broken one must cost only itself: the start succeeds, and the ready record counts one feature.
TEST_F(DaemonTest, StartsAdvertisesRefusesASecondAndReleasesEverything) {
  std::vector<Feature> features = {
      {.name = "test",
       .order = 10,
       .setup =
           [](const core::Context&, Deps& deps, Hooks& hooks, FeatureHandle& h) {
             EXPECT_NE(deps.manager, nullptr);
             EXPECT_NE(deps.holds, nullptr);
             EXPECT_NE(deps.capabilities, nullptr);
             EXPECT_NE(deps.outputs, nullptr);
             EXPECT_NE(deps.store, nullptr);
             EXPECT_TRUE(deps.request_stop);
             hooks.RegisterDownloader(std::make_shared<testsupport::StubDownloader>("test", false));
             h.module = std::make_shared<PingModule>();
             return core::Result<void>();
           }},
      {.name = "broken",
       .order = 20,
       .setup = [](const core::Context&, Deps&, Hooks&, FeatureHandle&) -> core::Result<void> {
         // An exception must not leave the start; it turns into the logged error "setup panicked:
         // bad feature" and the feature is left out.
         throw std::runtime_error("bad feature");
       }},
  };
  auto d = Daemon::Start(core::Context::Background(), Options(features));
  ASSERT_TRUE(d) << d.error().Message() << "\n" << Log();

  auto info = config::ReadDaemonInfo(paths_);
  ASSERT_TRUE(info) << info.error().Message();
  // The daemon runs in this process, so the advertised pid is the test's own.
  EXPECT_EQ(info->pid, ::getpid());
  EXPECT_EQ(info->port, port_);
  EXPECT_EQ(info->version, "9.9.9");
  EXPECT_EQ(*platform::FileMode(paths_.DaemonFile()) & 0777, 0600u);
  auto health = CheckHealth(info->port);
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->status, "ok");
  EXPECT_EQ(health->version, "9.9.9");
  const std::string started = Log();
  EXPECT_NE(started.find(R"("msg":"feature disabled: setup failed","feature":"broken","error":"setup panicked: bad feature)"),
            std::string::npos)
      << started;
  // Two features were given and one threw, hence "features":1. The "http" downloader is there
  // without any feature of this test registering it.
  EXPECT_NE(started.find(R"("msg":"daemon ready","url":"http://127.0.0.1:)" +
                         std::to_string(port_) + R"(","features":1,"downloaders":["test","http"]})"),
            std::string::npos)
      << started;
  EXPECT_NE(started.find(R"("msg":"secret vault ready","backend":"file")"), std::string::npos);

  // A second daemon on the same folders stops at the lock and leaves daemon.json alone.
  const std::string before = FileText(paths_.DaemonFile());
  // No features are needed here, because this start has to end at the lock before it builds
  // anything.
  auto second = Daemon::Start(core::Context::Background(), Options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            fmt::format("a Dovrik daemon is already running (pid {}): http://127.0.0.1:{}",
                        ::getpid(), port_));
  // The readable message must not hide the error's kind, which callers can still test for.
  EXPECT_TRUE(core::Is(second.error(), config::ErrAnotherInstance));
  EXPECT_EQ(FileText(paths_.DaemonFile()), before);

  // Close withdraws daemon.json, frees the lock and stops the server; the checks below look at
  // each of these from outside.
  ASSERT_TRUE((*d)->Close(core::Context::Background(), true));
  EXPECT_FALSE(fs::exists(paths_.DaemonFile()));
  EXPECT_TRUE(LockFree());
  // Withdrawn for good: a late write does not bring the file back.
  EXPECT_TRUE((*d)->Advertise((*d)->Info()));
  EXPECT_FALSE(fs::exists(paths_.DaemonFile()));
  EXPECT_FALSE(CheckHealth(port_));
  const std::string all = Log();
  // find returns positions in the text, so the smaller one was logged earlier.
  EXPECT_LT(all.find("\"daemon stopping\""), all.find("\"daemon stopped\""));
  // Closing again succeeds, so an owner may call it without tracking whether the daemon has
  // already stopped.
  EXPECT_TRUE((*d)->Close(core::Context::Background(), true));
}

// Both setups succeed and then offer the same route. The one with the lower order keeps it; the
// other loses its routes but still counts as a feature, hence "features":2.
TEST_F(DaemonTest, RoutesThatCollideLeaveOnlyThatFeatureOut) {
  auto with_module = [](const core::Context&, Deps&, Hooks&, FeatureHandle& h) {
    h.module = std::make_shared<PingModule>();
    return core::Result<void>();
  };
  auto d = Daemon::Start(core::Context::Background(),
                         Options({{.name = "first", .order = 1, .setup = with_module},
                                  {.name = "second", .order = 2, .setup = with_module}}));
  ASSERT_TRUE(d) << d.error().Message() << "\n" << Log();
  const std::string log = Log();
  EXPECT_NE(log.find(R"("msg":"feature routes disabled","feature":"second")"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(R"("msg":"feature routes disabled","feature":"first")"), std::string::npos);
  EXPECT_NE(log.find(R"("features":2)"), std::string::npos);
}

// A port passed in the options wins over the one in the settings file and is stored there.
// Starting again with the port already stored must leave the file untouched.
TEST_F(DaemonTest, APortGivenIsSavedAndTheSamePortIsNotRewritten) {
  const int other = testsupport::FreeLoopbackPort();
  DaemonOptions opts = Options();
  opts.port = other;
  {
    // There is no Close here: the block's end destroys the daemon, and the next start on the same
    // folders needs the lock to be free by then.
    auto d = Daemon::Start(core::Context::Background(), opts);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ((*d)->Info().port, other);
  }
  auto saved = core::ParseJson(FileText(paths_.SettingsFile()));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["api"]["port"], other);
  // The text alone would not reveal a rewrite with equal content, so the modification time is
  // compared as well.
  const auto written = fs::last_write_time(paths_.SettingsFile());
  const std::string copy = FileText(paths_.SettingsFile());
  auto again = Daemon::Start(core::Context::Background(), opts);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(fs::last_write_time(paths_.SettingsFile()), written);
  EXPECT_EQ(FileText(paths_.SettingsFile()), copy);
}

// The last step fails: everything built is released again, the lock included.
TEST_F(DaemonTest, AFailedStartReleasesWhatWasBuilt) {
  // A folder with something in it stands where daemon.json belongs, so the file cannot be put in
  // place and the start fails at that point.
  ASSERT_TRUE(platform::MakeDirs(paths_.DaemonFile() + "/blocked"));
  auto d = Daemon::Start(core::Context::Background(), Options());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Message().starts_with("write daemon.json: ")) << d.error().Message();
  EXPECT_TRUE(LockFree());
  EXPECT_FALSE(CheckHealth(port_));

  // A start whose signal context has already ended stops at the first step boundary.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  auto stopped = Daemon::Start(ctx, Options());
  ASSERT_FALSE(stopped);
  // Compared directly and not through Is: the cancellation comes back as it is, without a step's
  // prefix.
  EXPECT_EQ(stopped.error(), core::ErrCanceled);
  EXPECT_TRUE(LockFree());
}

// A database damaged since the last run stops the start as the step that opens it, though the
// engine loads the tasks while the file is scanned: the repair of an interrupted download is never
// written to it, and nothing is served.
TEST_F(DaemonTest, ADamagedDatabaseStopsTheStartBeforeAnythingIsWritten) {
  {
    // A complete run first, so that the damage later hits a database the daemon has made itself.
    auto d = Daemon::Start(core::Context::Background(), Options());
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_TRUE((*d)->Close(core::Context::Background(), false));
  }
  {
    auto s = store::Store::Open(core::Context::Background(), paths_.DatabaseFile());
    ASSERT_TRUE(s) << s.error().Message();
    auto t = store::testing::MakeTask("interrupted");
    // A task still active while no daemon runs is what an interruption leaves behind. It gives the
    // next start something to repair, and so a reason to write.
    t.status = core::Status::kActive;
    ASSERT_TRUE((*s)->Tasks().SaveTask(core::Context::Background(), t));
    ASSERT_TRUE((*s)->Close());
  }
  // The store is closed by now, so the damage goes into a file that nobody holds open.
  store::testing::DamageIndex(paths_.DatabaseFile(), "idx_tasks_created");
  // Copied after the damage, so any later difference comes from the failed start.
  auto damaged = FileText(paths_.DatabaseFile());

  auto d = Daemon::Start(core::Context::Background(), Options());
  ASSERT_FALSE(d);
  EXPECT_TRUE(core::Is(d.error(), store::ErrCorrupt)) << d.error().Message();
  EXPECT_TRUE(d.error().Message().starts_with("open the database: store: database is corrupted: "))
      << d.error().Message();
  EXPECT_TRUE(FileText(paths_.DatabaseFile()) == damaged) << "the damaged file was written";
  // SQLite in WAL mode puts changes into this side file first, so the main file could look
  // untouched after a write. A missing file reads as empty and passes.
  EXPECT_TRUE(FileText(paths_.DatabaseFile() + "-wal").empty()) << "the damaged file was written";
  EXPECT_TRUE(LockFree());
  EXPECT_FALSE(CheckHealth(port_));
}

// The level follows privacy.logLevel while the daemon runs, unless --log-level fixed it.
TEST_F(DaemonTest, TheLogLevelFollowsTheSettingsUnlessFixed) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    // Warn differs from both the default and the new setting, so each step shows: when not fixed
    // the level goes from warn to info at the start and to debug after the update, when fixed it
    // stays at warn.
    auto level = std::make_shared<LevelVar>(core::Level::kWarn);
    DaemonOptions opts = Options();
    opts.level = level;
    opts.level_fixed = fixed;
    auto d = Daemon::Start(core::Context::Background(), opts);
    ASSERT_TRUE(d) << d.error().Message();
    const core::Level at_start = fixed ? core::Level::kWarn : core::Level::kInfo;
    EXPECT_EQ(level->load(), at_start);
    ASSERT_TRUE((*d)->Settings().Update([](core::Settings& s) -> core::Result<void> {
      s.privacy.log_level = "debug";
      return {};
    }));
    if (fixed) {
      EXPECT_EQ(level->load(), core::Level::kWarn);
    } else {
      // The follower applies the change on its own time after Update has returned, so the test
      // polls for it.
      EXPECT_TRUE(testsupport::WaitUntil([&] { return level->load() == core::Level::kDebug; }));
    }
    // Closed before the settings are reset, so that no running daemon is using the file while it
    // is replaced.
    ASSERT_TRUE((*d)->Close(core::Context::Background(), false));
    // Back to the default for the next round.
    ASSERT_TRUE(platform::WriteFileAtomic(
        paths_.SettingsFile(),
        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}}}}, "api": {{"port": {}}}}})",
                    port_),
        0600));
  }
}

// The API's grace bounds the stop of a handler that never returns: the routine goes on, warns,
// and tells its owner that the daemon must outlive the handler.
TEST_F(DaemonTest, AnAPIHandlerPastItsGraceIsLeftRunningAndTheStopGoesOn) {
  auto module = std::make_shared<StuckModule>();
  // Ending this context is the one thing that lets the handler return; the daemon's stop does not
  // touch it.
  auto [release, let_go] = core::WithCancel(core::Context::Background());
  module->release = release;
  auto d = Daemon::Start(
      core::Context::Background(),
      Options({{.name = "stuck",
                .order = 1,
                .setup = [module](const core::Context&, Deps&, Hooks&, FeatureHandle& h) {
                  h.module = module;
                  return core::Result<void>();
                }}}));
  ASSERT_TRUE(d) << d.error().Message() << "\n" << Log();
  auto token = config::LoadOrCreateToken(paths_);
  ASSERT_TRUE(token);
  // The request blocks until the handler answers, so it needs its own thread. The jthread joins
  // when it is destroyed, which happens before the daemon goes, and that join can only end once
  // let_go has run.
  std::jthread caller([&, token = *token] {
    (void)api::Fetch({.url = fmt::format("http://127.0.0.1:{}/api/v1/test/stuck", port_),
                      .headers = {"Authorization: Bearer " + token},
                      .timeout = std::chrono::seconds(120)});
  });
  // Without this wait the daemon could close before the request had reached the handler, and
  // nothing would overrun.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return module->entered.load(); }));

  auto closed = (*d)->Close(core::Context::Background(), true);
  // Read while the handler is still blocked, before let_go allows it to finish.
  const bool overran = (*d)->APIOverran();
  let_go();
  // Running past the grace is reported through APIOverran and a warning in the log; Close itself
  // still succeeds.
  EXPECT_TRUE(closed) << closed.error().Message();
  EXPECT_TRUE(overran);
  const std::string log = Log();
  EXPECT_NE(log.find(R"("msg":"shutdown: API requests still running were interrupted")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("msg":"daemon stopped")"), std::string::npos);
  EXPECT_TRUE(LockFree());
}

// An info with no pid and port filled in reads as a daemon that is still starting; pid 42 with
// port 9810 gives both the pid and the loopback URL.
TEST(AlreadyRunningError, NamesTheOtherDaemonOrSaysItIsStarting) {
  EXPECT_EQ(AlreadyRunningError(config::DaemonInfo{}).Message(),
            "a Dovrik daemon is already running (still starting)");
  EXPECT_EQ(AlreadyRunningError(config::DaemonInfo{.pid = 42, .port = 9810}).Message(),
            "a Dovrik daemon is already running (pid 42): http://127.0.0.1:9810");
}

}  // namespace
}  // namespace dovrik::daemon
