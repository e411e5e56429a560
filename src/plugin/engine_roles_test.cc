// Plugin roles end to end through the real engine and store: a Python plugin fetching a foo://
// task from the loopback test server, placed beside an existing file and post-processed; a crash
// mid-download retried by the engine from the saved state; resolvers moving tasks between servers.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.h"
#include "engine/engine_testing.h"
#include "plugin/feature.h"
#include "plugin/internal/plugin_testing.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::plugin {
namespace {

using engine::EngineTesting;
using testing::CapsVar;
using testing::ModeVar;
using testing::Runtime;
using testsupport::HTTPTestServer;

constexpr int64_t kSize = 1 << 20;

std::unique_ptr<HTTPTestServer> MustStart(testsupport::HTTPTestServerOptions options = {}) {
  auto server = HTTPTestServer::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

// The foo:// URL the fetching test plugin reads from path of server.
std::string FooURL(const HTTPTestServer& server, std::string_view path) {
  return "foo" + server.Url(path).substr(4);
}

// An engine with the HTTP downloader and the plugin roles of a host over the engine's own
// settings; host and engine share the fake clock of the home, so one Advance passes both the
// engine's retry delay and the plugin's restart delay.
class PluginEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.settings->Update([](core::Settings& s) -> core::Result<void> {
      s.network.proxy.mode = "none";
      s.downloads.auto_start = true;
      return {};
    }));
  }
  void TearDown() override {
    if (host_) {
      EXPECT_TRUE(host_->Close());
    }
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
  }

  void Start(std::vector<std::string> vars) {
    HostOptions o = testing::OptionsOver(home_.settings.get(), folder_, home_.paths.data);
    o.clock = &home_.clock;
    vars.push_back("PATH=" + std::string(testing::kTestPath));
    o.environ = vars;
    auto host = Host::New(o);
    ASSERT_TRUE(host) << host.error().Message();
    host_ = *host;
    engine_ = home_.NewEngine({.env = home_.HTTPEnv()});
    for (auto& d : host_->Roles().Downloaders()) engine_->Hooks().RegisterDownloader(d);
    engine_->Hooks().AddPreparer(host_->Roles().Preparer());
    engine_->Hooks().AddFinalizer(host_->Roles().Finalizer());
    engine_->Hooks().SetSchemeAllower(
        [h = host_](std::string_view scheme) { return PluginScheme(h->List(), scheme); });
    ASSERT_TRUE(engine_->Start(core::Context::Background()));
  }

  // Waits until the task satisfies done; the task as last seen.
  core::Task WaitFor(const core::TaskID& id, const std::function<bool(const core::Task&)>& done) {
    core::Task last;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          auto t = engine_->Tasks().GetTask(id);
          if (!t) return false;
          last = *t;
          return done(last);
        },
        testing::kBound))
        << "status " << static_cast<int>(last.status) << ": " << core::ErrorText(last.error);
    return last;
  }
  core::Task WaitSettled(const core::TaskID& id) {
    return WaitFor(id, [](const core::Task& t) {
      return t.status == core::Status::kCompleted || t.status == core::Status::kFailed;
    });
  }

  engine::EngineHome home_;
  testing::PluginFolder folder_;
  std::shared_ptr<Host> host_;
  std::unique_ptr<engine::Engine> engine_;
};

TEST_F(PluginEngine, AFooTaskIsFetchedPlacedAndPostProcessed) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  ASSERT_TRUE(
      server->SetRoute({{"path", "/out.bin"}, {"generate", {{"seed", 3}, {"size", kSize}}}}));
  folder_.Add("foo", Runtime::kPython, {"protocol:foo", "postprocess", "read:downloads"});
  ASSERT_NO_FATAL_FAILURE(Start(
      {ModeVar("foo", "fetch"), CapsVar("foo", R"({"schemes":["foo"],"postprocess":true})")}));
  core::AddRequest req;
  req.url = FooURL(*server, "/out.bin");
  req.start = true;
  auto refused = engine_->Tasks().AddTask(core::Context::Background(), req);
  ASSERT_FALSE(refused);  // not enabled yet: the scheme is not admitted
  ASSERT_TRUE(host_->Policy().SetGranted("foo", {"protocol:foo", "postprocess", "read:downloads"}));
  ASSERT_TRUE(host_->Policy().Enable("foo"));

  std::string dl = home_.settings->Get().downloads.default_dir;
  std::filesystem::create_directories(dl);
  std::ofstream(dl + "/out.bin") << "older";
  auto added = engine_->Tasks().AddTask(core::Context::Background(), req);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->options.plugin, "foo");
  core::Task done = WaitSettled(added->id);
  ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
  ASSERT_EQ(done.files.size(), 2u);
  EXPECT_EQ(done.files[0], dl + "/out (1).bin");
  EXPECT_EQ(done.files[1], dl + "/out (1).bin.sha256");
  auto sum = testsupport::FileSHA256(done.files[0]);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, testsupport::GeneratedSHA256(3, 0, kSize));
  EXPECT_EQ(done.size, kSize);
  EXPECT_EQ(platform::testing::ReadFileText(dl + "/out.bin"), "older");
  EXPECT_TRUE(done.warnings.empty());
  EXPECT_EQ(server->RequestCount("/out.bin"), 1u);
}

TEST_F(PluginEngine, ACrashMidDownloadIsRetriedFromTheLastSavedState) {
  auto server = MustStart();
  ASSERT_TRUE(server);
  ASSERT_TRUE(
      server->SetRoute({{"path", "/big.bin"}, {"generate", {{"seed", 5}, {"size", kSize}}}}));
  folder_.Add("foo", Runtime::kPython, {"protocol:foo"});
  ASSERT_NO_FATAL_FAILURE(Start({ModeVar("foo", "fetch"), EnvPrefix("foo") + "CRASH_AT=262144",
                                 CapsVar("foo", R"({"schemes":["foo"]})")}));
  ASSERT_TRUE(host_->Policy().SetGranted("foo", {"protocol:foo"}));
  ASSERT_TRUE(host_->Policy().Enable("foo"));

  core::AddRequest req;
  req.url = FooURL(*server, "/big.bin");
  req.start = true;
  auto added = engine_->Tasks().AddTask(core::Context::Background(), req);
  ASSERT_TRUE(added) << added.error().Message();
  core::Task waiting = WaitFor(added->id, [](const core::Task& t) {
    return t.status == core::Status::kWaiting || t.status == core::Status::kFailed;
  });
  ASSERT_EQ(waiting.status, core::Status::kWaiting) << core::ErrorText(waiting.error);
  EXPECT_EQ(waiting.wait_reason, core::WaitReason::kRetry);
  ASSERT_TRUE(waiting.error);
  EXPECT_EQ(waiting.error->message, "plugin foo: plugin process exited: exit status 7");
  EXPECT_TRUE(waiting.error->retryable);
  // The plugin's progress reached the task as it went.
  EXPECT_EQ(waiting.downloaded, 262144);
  EXPECT_EQ(waiting.size, kSize);
  // The state of the last chunk written before the crash is the one stored.
  auto saved = home_.store->Values().LoadState(core::Context::Background(), added->id);
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_TRUE(*saved);
  EXPECT_EQ(std::string((*saved)->begin(), (*saved)->end()), R"({"offset":262144})");

  // Past the engine's retry delay and the plugin's restart delay.
  std::optional<core::Time> at;
  auto live = EngineTesting::Live(*engine_, added->id);
  ASSERT_TRUE(live);
  EngineTesting::WithLock(*engine_, [&] { at = live->retry_at; });
  ASSERT_TRUE(at);
  home_.clock.Advance(std::max<core::Duration>(*at - home_.clock.Now(), std::chrono::seconds(5)));
  EngineTesting::Pass(*engine_);

  core::Task done = WaitSettled(added->id);
  ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
  EXPECT_EQ(done.attempts, 1);
  ASSERT_EQ(done.files.size(), 1u);
  auto sum = testsupport::FileSHA256(done.files[0]);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, testsupport::GeneratedSHA256(5, 0, kSize));
  // The second run asked the server only for what the first had not written.
  auto log = server->Log("/big.bin");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, "");
  EXPECT_EQ(log[1].range, "bytes=262144-");
}

TEST_F(PluginEngine, AResolverMoveToAnotherOriginSendsNoSessionDataThere) {
  auto other = MustStart({.host = "127.0.0.2"});
  auto secure = MustStart({.host = "127.0.0.2", .tls = true});
  ASSERT_TRUE(other && secure);
  ASSERT_TRUE(home_.settings->Update([&](core::Settings& s) -> core::Result<void> {
    s.network.custom_ca_file = secure->CAFile();
    return {};
  }));
  // The pages are never fetched: the resolver turns each into a file on one of the servers.
  struct Row {
    std::string name;
    std::string page;
    HTTPTestServer* server;
    std::string path;
    bool kept;  // the cookie and the Authorization header reach the server
  } rows[] = {
      {"another host", "http://127.0.0.1:1/a", other.get(), "/cross.bin", false},
      {"https to http on the same host", "https://127.0.0.2:1/b", other.get(), "/down.bin", false},
      {"http to https on the same host", "http://127.0.0.2:1/c", secure.get(), "/up.bin", true},
  };
  core::Json items = core::Json::object();
  for (const Row& row : rows) {
    ASSERT_TRUE(
        row.server->SetRoute({{"path", row.path}, {"generate", {{"seed", 9}, {"size", 4096}}}}));
    core::Json item = {{"url", row.server->Url(row.path)}};
    items[row.page] = core::Json::array({item});
  }
  folder_.Add("res", Runtime::kPython, {"resolve"});
  ASSERT_NO_FATAL_FAILURE(
      Start({ModeVar("res", "echo"), EnvPrefix("res") + "ITEMS=" + items.dump(),
             CapsVar("res", R"({"resolve":true,"resolveHosts":["127.0.0.1","127.0.0.2"]})")}));
  ASSERT_TRUE(host_->Policy().SetGranted("res", {"resolve"}));
  ASSERT_TRUE(host_->Policy().Enable("res"));

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::AddRequest req;
    req.url = row.page;
    req.start = true;
    req.cookies = "sid=1";
    req.headers = {{"Authorization", "Bearer t"}};
    auto added = engine_->Tasks().AddTask(core::Context::Background(), req);
    ASSERT_TRUE(added) << added.error().Message();
    EXPECT_EQ(added->url, row.server->Url(row.path));
    core::Task done = WaitSettled(added->id);
    ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
    auto log = row.server->Log(row.path);
    ASSERT_FALSE(log.empty());
    for (const auto& r : log) {
      EXPECT_EQ(r.Header("Cookie"), row.kept ? std::optional<std::string>("sid=1") : std::nullopt);
      EXPECT_EQ(r.Header("Authorization"),
                row.kept ? std::optional<std::string>("Bearer t") : std::nullopt);
    }
  }
  EXPECT_EQ(testing::CountLines(**host_->Log("res"), "the resolved URL is on another origin"), 2);
}

}  // namespace
}  // namespace dovrik::plugin
