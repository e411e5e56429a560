// Statistics, network, information, shutdown and the API description, over the real server and a
// manager that records what the routes asked of it.
#include <atomic>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "api/internal/sys_routes.h"
#include "api/openapi_ops.h"
#include "api/server_testing.h"
#include "apiutil/testing/http_testing.h"
#include "core/json.h"
#include "support/wait.h"

namespace dovrik::api {
namespace {

// Answers the read operations the system routes call and records their arguments.
class SysManager : public UnusedManager {
 public:
  // Keeps the argument as the route passed it on, after its default and clamping. The empty list
  // makes the expected body "[]".
  core::Result<std::vector<core::DayStats>> History(int days) override {
    history_days = days;
    return std::vector<core::DayStats>{};
  }
  core::Result<std::vector<core::NetworkErrorRecord>> NetworkErrors(int limit) override {
    error_limit = limit;
    return std::vector<core::NetworkErrorRecord>{};
  }
  // Without a monitor the network status route takes both flags from here.
  core::GlobalStats Stats() override { return {.active = 2, .online = true, .metered = true}; }
  // Version and directories stay empty so that the route has to fill them in, and the remote
  // capability claims true so that the route's override shows.
  core::EngineInfo Info() override {
    return {.os = "linux", .capabilities = {{"http", true}, {"remote", true}}};
  }

  // Atomic because a server thread writes it while the test thread reads. Both routes pass on
  // values from 1 up, so 0 can mean that the manager was not asked.
  std::atomic<int> history_days{0};
  std::atomic<int> error_limit{0};
};

// A body that is not JSON becomes a null value, so the mismatch shows up in the caller's
// comparison.
core::Json Body(const FetchResult& r) {
  auto json = core::ParseJson(r.body);
  return json ? *json : core::Json();
}

TEST(SysRoutes, HistoryAndErrorLimits) {
  SysManager manager;
  ServerHome h({.manager = &manager});
  struct Row {
    const char* name;
    std::string path;
    int status;
    std::string field_or_message;
    // 0 in the rows with status 400: the route refuses before it reaches the manager.
    int asked;  // what reached the manager
    std::atomic<int>* seen;
  } rows[] = {
      {"days default", "/api/v1/stats/history", 200, "", 30, &manager.history_days},
      {"days lowered", "/api/v1/stats/history?days=99999", 200, "", 3660, &manager.history_days},
      {"days zero", "/api/v1/stats/history?days=0", 400, "must be between 1 and 3660", 0,
       &manager.history_days},
      {"days text", "/api/v1/stats/history?days=x", 400, "must be an integer", 0,
       &manager.history_days},
      {"limit default", "/api/v1/network/errors", 200, "", 100, &manager.error_limit},
      {"limit lowered", "/api/v1/network/errors?limit=9000", 200, "", 5000, &manager.error_limit},
      {"limit zero", "/api/v1/network/errors?limit=0", 400, "must be between 1 and 5000", 0,
       &manager.error_limit},
  };
  // The bounds are not treated alike: too large a value is lowered, 99999 days to 3660, while one
  // below 1 is refused.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row left; otherwise "days zero" would still see 3660.
    row.seen->store(0);
    auto r = h.Call("GET", row.path);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(row.seen->load(), row.asked);
    if (row.status == 200) {
      EXPECT_EQ(r.body, "[]\n");
    } else {
      EXPECT_EQ(Body(r)["message"], row.field_or_message);
      // The error names the query parameter, and the path tells which one the row used.
      EXPECT_EQ(Body(r)["field"], row.path.find("days") != std::string::npos ? "days" : "limit");
    }
  }
}

TEST(SysRoutes, StatsAndNetworkStatusWithoutMonitor) {
  SysManager manager;
  ServerHome h({.manager = &manager});
  auto stats = h.Call("GET", "/api/v1/stats");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(Body(stats)["active"], 2);

  auto net = h.Call("GET", "/api/v1/network/status");
  ASSERT_EQ(net.status, 200) << net.body;
  core::Json status = Body(net);
  EXPECT_EQ(status["online"], true);
  EXPECT_EQ(status["metered"], true);
  ASSERT_TRUE(status["interfaces"].is_array());
  // Holds for an interface without addresses too, which must give [] and not null. An empty
  // interface list also passes, since the machine running the test decides what is there.
  for (const auto& iface : status["interfaces"]) EXPECT_TRUE(iface["addrs"].is_array()) << iface;
  // This branch of the route sets no reason, so the member must be left out altogether.
  EXPECT_FALSE(status.contains("reason"));
}

TEST(SysRoutes, DiagnoseChecksItsBody) {
  ServerHome h;
  struct Row {
    const char* name;
    // nullopt sends no body at all. The route accepts that and trims a blank link to nothing, so
    // both run the checks that need no link.
    std::optional<std::string> body;
    int status;
    std::string field;
  } rows[] = {
      {"tab in url", R"({"url":"http://a.test/\tx"})", 400, "url"},
      {"unknown member", R"({"url":"","other":1})", 400, "other"},
      {"no body: local checks", std::nullopt, 200, ""},
      {"blank url: local checks", R"({"url":"   "})", 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = h.Call("POST", "/api/v1/network/diagnose", row.body,
                    {"Content-Type: application/json"});
    ASSERT_EQ(r.status, row.status) << r.body;
    if (row.status == 400) {
      // The two refusals come from different steps: strict decoding names the unknown member, the
      // link check names "url".
      EXPECT_EQ(Body(r)["field"], row.field);
    } else {
      EXPECT_TRUE(Body(r)["steps"].is_array());
      // With no link given the report carries no url member, not even an empty one.
      EXPECT_FALSE(Body(r).contains("url"));
    }
  }
  // In the raw string \t is two characters; JSON decoding turns them into a real tab, which the
  // link check then refuses.
  auto tab = h.Call("POST", "/api/v1/network/diagnose", R"({"url":"http://a.test/\tx"})");
  EXPECT_EQ(Body(tab)["message"], "URL contains control characters");
}

TEST(SysRoutes, InfoFillsWhatTheEngineLeftAndTellsTheListener) {
  SysManager manager;
  ServerHome h({.manager = &manager});
  auto local = h.Call("GET", "/api/v1/info");
  ASSERT_EQ(local.status, 200);
  core::Json info = Body(local);
  // The manager left the version empty, so this is the server's own; the two directories below are
  // filled in the same way.
  EXPECT_EQ(info["version"], "test");
  EXPECT_EQ(info["configDir"], h.home.paths.config);
  EXPECT_EQ(info["dataDir"], h.home.paths.data);
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["remote"], false);
  // No remote listener runs: the engine's own claim is overruled.
  EXPECT_EQ(info["capabilities"]["remote"], false);
  EXPECT_EQ(info["capabilities"]["http"], true);

  // A call through the test's local listener counts as local, so the remote case is built in
  // memory with its access flag set and handed straight to the server.
  apiutil::MemoryRequest remote;
  remote.method = "GET";
  remote.path = "/api/v1/info";
  remote.access.remote = true;
  apiutil::MemoryResponse w;
  ASSERT_TRUE(ServerTesting::Serve(*h.server, remote, w));
  ASSERT_EQ(w.status, 200);
  core::Json far = core::ParseJson(w.body).value();
  EXPECT_EQ(far["remote"], true);
  // The route fills the directories first and clears them afterwards for a remote caller, so the
  // members are present but empty. Reversing those steps would send the paths out.
  EXPECT_EQ(far["dataDir"], "");
  EXPECT_EQ(far["configDir"], "");
  EXPECT_EQ(far["defaultDir"], info["defaultDir"]);
}

TEST(SysRoutes, ShutdownAnswersFirstAndStopsOnce) {
  // Declared before the server, whose destructor joins the stop thread, so the counter outlives
  // its last use.
  std::atomic<int> stops{0};
  ServerHome h({.on_shutdown = [&] { ++stops; }});
  // Each request is answered with 204, but the route's exchange(true) yields false for the first
  // one alone, so just that one starts a stop.
  for (int i = 0; i < 3; ++i) {
    auto r = h.Call("POST", "/api/v1/shutdown");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
  }
  // The stop begins after the answer on a thread of its own, so the count may still be 0 when the
  // calls return.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return stops.load() == 1; }));
  h.server.reset();  // joins the stop
  // Checked again after the join, when no stop thread is left that could raise the count.
  EXPECT_EQ(stops.load(), 1);

  // Without an on_shutdown callback the route answers 501 and starts nothing.
  ServerHome none;
  auto r = none.Call("POST", "/api/v1/shutdown");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(Body(r)["message"], "feature not available: shutdown is not available");
}

TEST(SysRoutes, ShutdownStopReachesTheServerAfterTheAnswer) {
  // The stop closes the server at once, dropping its connections: the answer must be out before.
  std::unique_ptr<Server>* target = nullptr;
  std::atomic<bool> closed{false};
  ServerHome h({.on_shutdown = [&] {
    auto [ended, cancel] = core::WithCancel(core::Context::Background());
    // Cancelled before Shutdown is called, so the stop gets no time to wait for open connections.
    cancel();
    (void)(*target)->Shutdown(ended);
    closed = true;
  }});
  // The callback is handed over before the server exists, so it reaches it through this pointer,
  // which has to be set before the request below.
  target = &h.server;
  auto r = h.Call("POST", "/api/v1/shutdown");
  EXPECT_EQ(r.status, 204);
  // Becomes true after Shutdown has returned, which shows that the stop did not wait for the
  // connection it was asked on.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return closed.load(); }));
}

TEST(OpenAPI, ServedAsYAMLAndDescribesEveryRoute) {
  ServerHome h;
  auto r = h.Call("GET", "/api/v1/openapi.yaml");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/yaml; charset=utf-8");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  // The file is served byte for byte as built in.
  EXPECT_EQ(r.body, OpenAPIDocument());
  EXPECT_TRUE(r.body.starts_with("openapi: 3.1.0\n"));

  auto ops = DocumentedOps(r.body);
  size_t core_ops = 0, module_ops = 0;
  // An operation that names a module counts as that module's, the others as core. Both totals are
  // exact, so adding an operation to the document means changing the number below.
  for (const auto& [key, op] : ops) (op.module.empty() ? core_ops : module_ops)++;
  EXPECT_EQ(core_ops, 66u);
  EXPECT_EQ(module_ops, 50u);
  // The remote listener refuses exactly these of the core routes.
  const std::set<std::string> local_only = {
      "POST /api/v1/shutdown",       "GET /api/v1/fs/dirs",           "POST /api/v1/fs/open",
      "POST /api/v1/fs/reveal",      "POST /api/v1/token/rotate",     "POST /api/v1/settings/reset",
      "GET /api/v1/credentials",     "POST /api/v1/credentials",      "PATCH /api/v1/credentials/{id}",
      "DELETE /api/v1/credentials/{id}", "POST /api/v1/auth/launch-code", "POST /api/v1/auth/launch",
      "POST /api/v1/remote/password",    "GET /api/v1/remote/pairing",
      "POST /api/v1/remote/pairing",     "GET /api/v1/privacy/data",      "POST /api/v1/privacy/clear"};
  // The local flag has to agree in three places: the list above, the registered route and the
  // document. A new local route needs an entry in each.
  for (const Route& route : ServerTesting::Routes(*h.server)) {
    // Method, blank and pattern, as in "POST /api/v1/shutdown"; the list and the documented
    // operations use the same form of key.
    std::string key = route.method + " " + route.pattern;
    EXPECT_EQ(route.local, local_only.contains(key)) << key;
    SCOPED_TRACE(key);
    auto it = ops.find(key);
    // Has to stop the test here, since the lines below dereference the iterator.
    ASSERT_NE(it, ops.end()) << "not documented";
    EXPECT_EQ(it->second.local, route.local);
    // This server was given no modules, so the routes it serves must not be documented as
    // belonging to one.
    EXPECT_TRUE(it->second.module.empty());
  }
}

}  // namespace
}  // namespace dovrik::api
