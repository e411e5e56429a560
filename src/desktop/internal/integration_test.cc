// The integration service over registrations in XDG folders of the test's own: its routes on the
// real API server, and the follower of general.startOnLogin over a real settings manager.
#include "desktop/internal/integration.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "api/server_testing.h"
#include "config/manager.h"
#include "core/json.h"
#include "desktop/internal/desktop_testing.h"
#include "support/wait.h"

namespace dovrik::desktop {
namespace {

// Runs the service over real XdgRegistrations in a temporary home, with a store that can be made
// to fail and a log kept in memory. The service from New points into the fixture (store, browsers
// callback), so it must not outlive it.
class IntegrationTest : public ::testing::Test {
 protected:
  // Each call replaces backend_; a service made earlier keeps its own share of the previous one.
  std::shared_ptr<Integration> New(std::string exe = "<recorder>",
                                   std::function<core::Settings()> settings = nullptr) {
    backend_ = std::make_shared<XdgRegistrations>(home_.Options(&store_, exe));
    return std::make_shared<Integration>(IntegrationOptions{
        .settings = std::move(settings),
        .logger = logger_,
        .browsers = [this](const core::Context&) -> core::Result<std::map<std::string, bool>> {
          ++status_reads_;
          return std::map<std::string, bool>{{"chrome", true}, {"firefox", false}};
        },
        .backend = backend_,
    });
  }
  size_t LogCount(std::string_view text) const {
    size_t n = 0;
    // Adds one for each line that contains the text, however often it occurs there.
    for (const auto& l : log_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  XdgHome home_;
  FailingStore store_;
  std::shared_ptr<XdgRegistrations> backend_;
  std::atomic<int> status_reads_{0};  // every Status asks the browsers
  std::shared_ptr<core::MemoryWriter> log_ = std::make_shared<core::MemoryWriter>();
  core::Logger logger_{core::NewJSONHandler(log_, {.level = core::Level::kDebug})};
};

// A body that does not parse becomes a default Json, so the test fails at its comparison with the
// expected value.
core::Json Body(const api::FetchResult& r) {
  return core::ParseJson(r.body).value_or(core::Json());
}

// Goes from a read, through an empty and two partial POSTs, to bodies that must be refused. The
// steps build on each other: the torrent POST checks that the magnet set before it is still there.
TEST_F(IntegrationTest, RoutesMergeOntoTheCurrentState) {
  auto integration = New();
  api::ServerHome h({.modules = {integration.get()}});
  ASSERT_TRUE(h.server);
  const std::string route = "/api/v1/system/integration";
  auto get = h.Call("GET", route);
  ASSERT_EQ(get.status, 200) << get.body;
  // The whole document is compared, so the absence of overridden and managedByApp counts as well.
  EXPECT_EQ(Body(get), core::ParseJson(R"({"autostart":false,"protocols":{"magnet":false,
      "dovrik":false},"fileTypes":{"torrent":false,"metalink":false},"contextMenu":false,
      "browsers":{"chrome":true,"firefox":false}})")
                           .value());

  // An empty object wants what is already there: no file is written, yet the apply runs to its end
  // and logs its line.
  auto empty = h.Call("POST", route, "{}");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(Body(empty), Body(get));
  EXPECT_TRUE(home_.Files().empty());
  EXPECT_EQ(LogCount("OS integration updated"), 1u);

  auto magnet = h.Call("POST", route, R"({"protocols":{"magnet":true}})");
  ASSERT_EQ(magnet.status, 200) << magnet.body;
  EXPECT_EQ(Body(magnet)["protocols"],
            core::ParseJson(R"({"magnet":true,"dovrik":false})").value());
  // A member left out keeps its value at every level; what only reads is ignored.
  auto torrent = h.Call("POST", route,
                        R"({"fileTypes":{"torrent":true},"browsers":{"chrome":false},)"
                        R"("overridden":["protocols.magnet"],"managedByApp":["autostart"]})");
  ASSERT_EQ(torrent.status, 200) << torrent.body;
  EXPECT_EQ(Body(torrent)["protocols"]["magnet"], true);
  EXPECT_EQ(Body(torrent)["fileTypes"]["torrent"], true);
  // Sent as false and answered as true, because Status clears the map and asks the browsers again.
  EXPECT_EQ(Body(torrent)["browsers"]["chrome"], true);
  EXPECT_FALSE(Body(torrent).contains("overridden"));
  EXPECT_FALSE(Body(torrent).contains("managedByApp"));

  const auto files = home_.Files();
  struct Row {
    const char* name;
    std::optional<std::string> body;
    std::string message_start;
  } rows[] = {
      {"unknown nested member", R"({"protocols":{"magnet":false,"ftp":true}})", "invalid JSON: "},
      {"unknown member", R"({"autostart":true,"x":1})", "invalid JSON: "},
      {"wrong type", R"({"contextMenu":"yes"})", "invalid JSON: "},
      {"malformed", R"({"autostart":)", "invalid JSON: "},
      {"empty body", " \n", "empty request body"},
      {"no body", std::nullopt, "missing request body"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = h.Call("POST", route, row.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Body(r)["field"], "body");
    EXPECT_TRUE(Body(r)["message"].get<std::string>().starts_with(row.message_start)) << r.body;
  }
  // The row with the unknown member x also asks for autostart, which would have added an entry had
  // the body been applied in part.
  EXPECT_EQ(home_.Files(), files);
  // Both routes are refused on the remote listener.
  for (const char* method : {"GET", "POST"}) {
    // Checks the flag in the server's route table, without sending a request to a remote listener.
    const api::Route* found = api::ServerTesting::FindRoute(*h.server, method, route);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->local);
  }
}

// The two refused executables answer with a field and the bare message, while the other two
// failures carry the key autostart in front of their cause.
TEST_F(IntegrationTest, ErrorsAnswerWithTheirStatus) {
  struct Row {
    const char* name;
    std::string exe;
    int status;
    std::string error, field, message_start;
  } rows[] = {
      {"forbidden character", "/opt/do\"vrik", 400, "invalid_input", "executable",
       "contains a forbidden character"},
      {"relative", "dovrik", 400, "invalid_input", "executable", "must be an absolute path"},
      {"unknown executable", "", 501, "not_available", "",
       "autostart: feature not available: the Dovrik executable path is unknown"},
      {"write fails", "<recorder>", 500, "internal", "", "autostart: write "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The suffix matches the autostart entry, autostart/dovrik.desktop, so writing it gives the
    // store's "disk full" error. The store is shared by the rows, so each row sets the suffix
    // anew.
    store_.FailFor(row.name == std::string("write fails") ? "dovrik.desktop" : "");
    auto integration = New(row.exe);
    api::ServerHome h({.modules = {integration.get()}});
    auto r = h.Call("POST", "/api/v1/system/integration", R"({"autostart":true})");
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(Body(r)["error"], row.error);
    // An answer may have no field member; value() then gives the default.
    EXPECT_EQ(Body(r).value("field", ""), row.field);
    EXPECT_TRUE(Body(r)["message"].get<std::string>().starts_with(row.message_start)) << r.body;
  }
  // Each row gets past the decoding and fails in the backend's Apply, which logs one warning. The
  // log belongs to the fixture and adds up over the rows.
  EXPECT_EQ(LogCount("applying the OS integration failed"), std::size(rows));
}

// Guards the single lock around a POST's read, merge and apply. Without it both could read magnet
// and dovrik as false; one sets magnet, then the other, wanting magnet false and dovrik true,
// takes it away again.
TEST_F(IntegrationTest, ConcurrentPostsOfDifferentMembersBothTakeEffect) {
  auto integration = New();
  api::ServerHome h({.modules = {integration.get()}});
  const std::string route = "/api/v1/system/integration";
  // Whether the requests overlap is up to the scheduler, so several rounds raise the chance, each
  // starting with both members off.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(h.Call("POST", route, R"({"protocols":{"magnet":false,"dovrik":false}})").status,
              200);
    // A gate for the two threads: each counts itself in and spins until the other has arrived, so
    // the requests leave close together.
    std::atomic<int> ready{0};
    auto post = [&](std::string body) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      EXPECT_EQ(h.Call("POST", route, body).status, 200);
    };
    std::thread a(post, R"({"protocols":{"magnet":true}})");
    std::thread b(post, R"({"protocols":{"dovrik":true}})");
    a.join();
    b.join();
    EXPECT_EQ(Body(h.Call("GET", route))["protocols"],
              core::ParseJson(R"({"magnet":true,"dovrik":true})").value());
  }
}

// The watcher runs on its own thread, so each step waits for a visible effect (the state read, the
// entry, a log line) before the next setting is made.
TEST_F(IntegrationTest, FollowsStartOnLoginChangesButNotTheFirstValue) {
  platform::ScopedTempDir tmp("dovrik-desktop-settings");
  config::Paths paths{.config = tmp.Path("config"), .data = tmp.Path("data")};
  auto settings = config::Manager::Load(paths, {config::WithLogger(core::Logger())});
  ASSERT_TRUE(settings) << settings.error().Message();
  config::Manager* manager = settings->get();
  auto set = [&](bool on) {
    ASSERT_TRUE(manager->Update([on](core::Settings& s) -> core::Result<void> {
      s.general.start_on_login = on;
      return {};
    }));
  };
  set(true);  // before the watch: never applied
  auto integration = New("<recorder>", [manager] { return manager->Get(); });
  // Taken before the watcher starts, so that the set(false) below is a change from true however
  // late that thread first runs.
  const bool subscribed_value = manager->Get().general.start_on_login;
  auto subscription = manager->Follow(config::Hook::kDesktop);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread watcher([&, ctx = ctx] {
    integration->WatchSettings(ctx, *subscription.channel, subscribed_value);
  });
  const std::string entry = home_.Config() + "/autostart/dovrik.desktop";

  // Each change the watcher acts on reads the state once; that read tells it was handled.
  auto handled = [&](int reads) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return status_reads_.load() >= reads; }));
  };
  set(false);  // already off: read, nothing to do
  // False differs from the subscribed true, so SetAutostart reads the state once, finds autostart
  // off already and returns without an apply.
  handled(1);
  // Had the first value been applied, the entry would be there by now.
  EXPECT_FALSE(std::filesystem::exists(entry));
  set(true);
  // The entry is awaited here and not the counter: a change that is applied reads the state twice,
  // in SetAutostart and again for ApplyLocked's result.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(entry); }));
  set(false);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !std::filesystem::exists(entry); }));

  // A failure is logged, and the next change is followed still.
  store_.FailFor("dovrik.desktop");
  set(true);
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return LogCount("cannot apply general.startOnLogin") == 1; }));
  store_.FailFor("");
  // The warning just awaited is logged after SetAutostart has returned, so no read of the failed
  // change is still to come and the count stands still.
  int reads = status_reads_.load();
  set(false);
  // The failed write left no entry, so this is one read and no apply. It is awaited before the
  // next set(true), which the watcher would pass over had it not seen the false in between.
  handled(reads + 1);
  set(true);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(entry); }));

  // WatchSettings does not look at the jthread's stop token; it ends when its context is done or
  // its channel closes, so both cancels come before the join.
  cancel();
  subscription.cancel();
  watcher.join();
}

}  // namespace
}  // namespace dovrik::desktop
