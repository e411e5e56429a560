// The request path against a real HTTP server on loopback, scripted answer by answer.
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/errors.h"
#include "client/ui_opener.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"

namespace dovrik::client {
namespace {

using testsupport::HTTPTestServer;
using testsupport::RouteValue;

// gtest makes a new fixture for each test, so each starts its own server and the log positions and
// request counts checked below concern that test alone.
class ClientHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = HTTPTestServer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    // The base is the bare origin; the client adds "/api/v1", which the scripted routes spell out.
    client_ = New(server_->Origin(), "tok", {WithClientName("cli")});
  }
  // A failed ASSERT here leaves just this helper: the failure is recorded, but the calling test
  // runs on.
  void Route(RouteValue route) { ASSERT_TRUE(server_->SetRoute(route)); }
  // Null when the error is of another kind, so assert on the pointer before reading its fields.
  std::shared_ptr<const APIError> APIErrorOf(const core::Error& err) {
    return core::As<APIError>(err);
  }

  // Declared before client_, so the client member is destroyed first, while the server still
  // exists.
  std::unique_ptr<HTTPTestServer> server_;
  std::shared_ptr<Client> client_;
  const core::Context ctx_ = core::Context::Background();
};

// The client must report a 3xx as the answer and leave the decision to its caller.
TEST_F(ClientHTTP, RedirectIsTheAnswer) {
  Route({{"path", "/api/v1/tasks/x"}, {"status", 302}, {"redirect", "/api/v1/tasks/y"}});
  auto got = client_->Tasks().GetTask(ctx_, "x");
  ASSERT_FALSE(got);
  auto api = APIErrorOf(got.error());
  ASSERT_NE(api, nullptr) << got.error().Message();
  EXPECT_EQ(api->status, 302);
  // The scripted answer carries no error code of its own, so the client makes one from the status.
  EXPECT_EQ(api->code, "http_302");
  EXPECT_EQ(api->path, "/api/v1/tasks/x");
  // The status alone would not show that no second request went out; this count does.
  EXPECT_EQ(server_->RequestCount("/api/v1/tasks/y"), 0u);
}

// The cap counts the bytes of the body, quotes included: 67108862 letters and two quotes make
// 67108864 and pass, one more letter makes 67108865 and fails.
TEST_F(ClientHTTP, AnswerCapIsExact) {
  platform::ScopedTempDir dir("client-cap");
  const std::string exact = dir.Path() + "/exact.json", over = dir.Path() + "/over.json";
  // A JSON string of exactly the cap, and one a byte longer.
  ASSERT_TRUE(platform::WriteFileAtomic(exact, "\"" + std::string(kMaxResponse - 2, 'a') + "\"", 0600));
  ASSERT_TRUE(platform::WriteFileAtomic(over, "\"" + std::string(kMaxResponse - 1, 'a') + "\"", 0600));
  Route({{"path", "/api/v1/exact"}, {"file", exact}, {"content_type", "application/json"}});
  Route({{"path", "/api/v1/tasks"}, {"file", over}, {"content_type", "application/json"}});

  core::Json out;
  // This call gives the path without the prefix and the one below gives it with the prefix; both
  // must reach the routes set above.
  auto fits = client_->Do(ctx_, "GET", "/exact", {}, &out);
  ASSERT_TRUE(fits) << fits.error().Message();
  ASSERT_TRUE(out.is_string());
  EXPECT_EQ(out.get_ref<const std::string&>().size(), static_cast<size_t>(kMaxResponse - 2));

  auto too_large = client_->Do(ctx_, "GET", "/api/v1/tasks", {}, &out);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().Message(),
            "dovrik api: GET /api/v1/tasks: response larger than 67108864 bytes");
  // An answer that is too large still came from a daemon that answered, so it must not match the
  // unreachable error.
  EXPECT_FALSE(core::Is(too_large.error(), ErrDaemonUnreachable));
}

// Tells apart an answer without content, one that arrived whole but is not JSON, and one that
// broke off.
TEST_F(ClientHTTP, DecodingFailuresHaveTheirOwnShapes) {
  Route({{"path", "/api/v1/empty"}, {"body", ""}});
  Route({{"path", "/api/v1/junk"}, {"body", "<html>"}});
  // Eight bytes of the twenty arrive: {"tasks" and nothing after it.
  Route({{"path", "/api/v1/cut"}, {"body", "{\"tasks\": [1, 2, 3]}"}, {"truncate_after", 8}});
  Route({{"path", "/api/v1/none"}, {"status", 204}});
  // Filled beforehand, so that the 204 case can show that out is left untouched when there is
  // nothing to decode.
  core::Json out = {{"kept", true}};
  EXPECT_TRUE(client_->Do(ctx_, "GET", "/none", {}, &out));
  EXPECT_EQ(out, (core::Json{{"kept", true}}));

  auto empty = client_->Do(ctx_, "GET", "/empty", {}, &out);
  ASSERT_FALSE(empty);
  // Only the start is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(empty.error().Message().starts_with("dovrik api: GET /api/v1/empty: invalid JSON response: "))
      << empty.error().Message();
  auto junk = client_->Do(ctx_, "GET", "/junk", {}, &out);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Message().starts_with("dovrik api: GET /api/v1/junk: invalid JSON response: "));
  auto cut = client_->Do(ctx_, "GET", "/cut", {}, &out);
  ASSERT_FALSE(cut);
  // The fragment is not valid JSON either, but the early end of the connection must win over the
  // parse error.
  EXPECT_TRUE(core::Is(cut.error(), ErrDaemonUnreachable)) << cut.error().Message();
}

// The log is read by position, so the health call must stay first and the batch call second.
TEST_F(ClientHTTP, HeadersOfCallsAndTheHealthCall) {
  Route({{"path", "/api/v1/health"}, {"body", R"({"status":"ok","version":"1.2"})"}});
  Route({{"path", "/api/v1/tasks/batch"}, {"body", R"({})"}});
  auto health = client_->Health(ctx_);
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->version, "1.2");
  // Made without options, hence without a client name, and with an empty token.
  auto anonymous = New(server_->Origin(), "");
  ASSERT_TRUE(anonymous->Tasks().AddTasks(ctx_, {}));

  auto log = server_->Log();
  ASSERT_EQ(log.size(), 2u);
  // client_ does hold the token "tok"; the health call leaves it out on purpose.
  EXPECT_FALSE(log[0].HasHeader("Authorization"));
  EXPECT_EQ(log[0].Header("User-Agent"), "dovrik-client/1");
  EXPECT_EQ(log[0].Header("Accept"), "application/json");
  EXPECT_EQ(log[0].Header("X-Dovrik-Client"), "cli");
  // A GET without a body names no content type, whereas the batch call below does send one.
  EXPECT_FALSE(log[0].HasHeader("Content-Type"));
  // An empty token still sends the word.
  ASSERT_TRUE(log[1].HasHeader("Authorization"));
  // Trimmed because the header may keep the space that would separate the word from a token.
  EXPECT_EQ(core::TrimSpace(*log[1].Header("Authorization")), "Bearer");
  EXPECT_EQ(log[1].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(log[1].HasHeader("X-Dovrik-Client"));

  // Replaces the route set at the top for the same path. The request succeeds with status 200, so
  // the error must come from the "status" member of the answer.
  Route({{"path", "/api/v1/health"}, {"body", R"({"status":"starting"})"}});
  auto starting = client_->Health(ctx_);
  ASSERT_FALSE(starting);
  EXPECT_EQ(starting.error().Message(),
            "dovrik api: GET /api/v1/health: unexpected status \"starting\"");
}

// Compares whole request targets, so a change in escaping, in the order of query names or in the
// leaving out of defaults shows up here.
TEST_F(ClientHTTP, RequestTargets) {
  for (const char* path : {"/api/v1/tasks", "/api/v1/tasks/a%20b", "/api/v1/tasks/a%2Fb%20c/log",
                           "/api/v1/stats/history", "/api/v1/groups/g"}) {
    Route({{"path", path}, {"body", "[]"}});
  }
  // Replaces the "[]" set in the loop, because GetTask decodes an object and not a list.
  Route({{"path", "/api/v1/tasks/a%20b"}, {"body", "{}"}});
  core::Json out;
  ASSERT_TRUE(client_->Do(ctx_, "GET", "/api/v1/tasks?status=active", {}, &out));
  // Options left at false are still sent, in ascending order of their names.
  ASSERT_TRUE(client_->Tasks().RemoveTask(ctx_, "a b", {}));
  ASSERT_TRUE(client_->Tasks().GetTask(ctx_, "a b"));
  // The slash inside the identifier becomes "%2F", so "a/b c" stays one segment before "/log". A
  // limit of 0 sends no query, while 7 sends "limit=7".
  ASSERT_TRUE(client_->Tasks().TaskLog(ctx_, "a/b c", 0));
  ASSERT_TRUE(client_->Tasks().TaskLog(ctx_, "a/b c", 7));
  ASSERT_TRUE(client_->StatsHistory(ctx_, 0));
  ASSERT_TRUE(client_->Groups().DeleteGroup(ctx_, "g", true));
  std::vector<std::string> targets;
  for (const auto& request : server_->Log()) targets.push_back(request.method + " " + request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /api/v1/tasks?status=active",
                         "DELETE /api/v1/tasks/a%20b?deleteFiles=false&keepHistory=false&trash=false",
                         "GET /api/v1/tasks/a%20b",
                         "GET /api/v1/tasks/a%2Fb%20c/log",
                         "GET /api/v1/tasks/a%2Fb%20c/log?limit=7",
                         "GET /api/v1/stats/history",
                         "DELETE /api/v1/groups/g?removeTasks=true",
                     }));
  // One connection served them all.
  auto log = server_->Log();
  // Equal connection numbers at both ends of the log show that the pooled connection was reused
  // after the earlier answers had been read.
  EXPECT_EQ(log.front().connection, log.back().connection);
}

// A null list in the answer must decode as an empty one and not as a failure. The default filter
// still sends "archived=all".
TEST_F(ClientHTTP, NullTaskListIsEmpty) {
  Route({{"path", "/api/v1/tasks"}, {"body", R"({"tasks":null,"total":0})"}});
  auto page = client_->Tasks().ListTasks(ctx_, {});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_TRUE(page->tasks.empty());
  EXPECT_EQ(server_->Log().back().target, "/api/v1/tasks?archived=all");
}

TEST_F(ClientHTTP, GivingUpIsNotAnUnreachableDaemon) {
  // The delay must outlast the 300 ms deadline below, or the call would simply succeed.
  Route({{"path", "/api/v1/tasks/slow"}, {"body", "{}"}, {"delay", 60}});
  auto [ctx, cancel] = core::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto got = client_->Tasks().GetTask(ctx, "slow");
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::ErrDeadlineExceeded)) << got.error().Message();
  // Giving up says nothing about the daemon, so this must not look like an unreachable one.
  EXPECT_FALSE(core::Is(got.error(), ErrDaemonUnreachable));
  EXPECT_EQ(got.error().Message(), "dovrik api: GET /api/v1/tasks/slow: context deadline exceeded");

  auto [cancelled, cancel_now] = core::WithCancel(ctx_);
  // Cancelled before the call starts, so Info needs no scripted route: the context's error decides
  // the result.
  cancel_now();
  auto early = client_->Info(cancelled);
  ASSERT_FALSE(early);
  EXPECT_TRUE(core::Is(early.error(), core::ErrCanceled));
  EXPECT_FALSE(core::Is(early.error(), ErrDaemonUnreachable));
}

TEST_F(ClientHTTP, NoAnswerIsAnUnreachableDaemon) {
  // Copied before Stop, so that the new client dials a port on which this server no longer
  // listens.
  const std::string origin = server_->Origin();
  server_->Stop();
  auto got = New(origin, "t")->Health(ctx_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrDaemonUnreachable));
  // The comparison stops before the port, which belongs to this run's server.
  EXPECT_TRUE(got.error().Message().starts_with(
      "dovrik api: GET /api/v1/health: Dovrik daemon is not reachable: dial tcp 127.0.0.1:"))
      << got.error().Message();
}

TEST_F(ClientHTTP, ExportHandsTheBodyOver) {
  Route({{"path", "/api/v1/export"}, {"body", "url\nhttp://x/\n"}, {"content_type", "text/csv"}});
  auto body = client_->Imports().Export(ctx_, "csv", {});
  ASSERT_TRUE(body) << body.error().Message();
  std::string text;
  // Smaller than the 14 bytes of the body, so the loop needs at least four reads and must join the
  // pieces in order.
  char buffer[4];
  while (true) {
    auto got = (*body)->Read(std::span<char>(buffer, sizeof buffer));
    ASSERT_TRUE(got) << got.error().Message();
    // Zero marks the end of the body; a failed read comes back as an error and stops the test
    // above.
    if (*got == 0) break;
    text.append(buffer, *got);
  }
  (*body)->Close();
  EXPECT_EQ(text, "url\nhttp://x/\n");
  auto log = server_->Log();
  EXPECT_EQ(log.back().target, "/api/v1/export?archived=all&format=csv");
  // The export is CSV here, so the request must not ask for JSON as the other calls do.
  EXPECT_EQ(log.back().Header("Accept"), "*/*");
}

TEST_F(ClientHTTP, WebInterfaceAddressCarriesALaunchCodeNotTheToken) {
  const std::string token(64, 'e');
  // 64 lower-case hex digits, within the accepted 32 to 128. It shares no character with the token
  // of e's, so the search for the token below cannot match by chance.
  const std::string code = std::string(32, 'a') + std::string(32, '0');
  Route({{"path", "/api/v1/auth/launch-code"}, {"body", core::Json{{"code", code}}.dump()}});
  auto client = New(server_->Origin(), token);
  platform::ScopedTempDir config("client-web-ui");  // no desktop.json: the web interface serves
  std::string opened;
  // Stands in for the browser: it keeps the address and reports success.
  UILauncher launcher{.open_url = [&](const core::Context&, const std::string& address) {
    opened = address;
    return core::Result<void>();
  }};
  auto open = launcher.Open(ctx_, client.get(), "add", "https://e.com/x?y=1",
                            {.config = config.Path(), .data = config.Path()});
  ASSERT_TRUE(open) << open.error().Message();
  // This answer named no origin, so the client's own base is used. The code stands after "#", a
  // part that browsers do not send to the server.
  EXPECT_EQ(opened, server_->Origin() + "/#code=" + code + "&view=add&url=https%3A%2F%2Fe.com%2Fx%3Fy%3D1");
  EXPECT_EQ(opened.find(token), std::string::npos);
  // The token travels in the header of the request for the code, not in the address.
  EXPECT_EQ(server_->Log().back().Header("Authorization"), "Bearer " + token);

  // The daemon names the browser's origin of its run, which must be a loopback name at its port.
  const std::string port = server_->Origin().substr(server_->Origin().rfind(':') + 1);
  Route({{"path", "/api/v1/auth/launch-code"},
         {"body", core::Json{{"code", code}, {"origin", "http://ab12.localhost:" + port}}.dump()}});
  auto named = WebUIURL(ctx_, *client, "", "");
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(*named, "http://ab12.localhost:" + port + "/#code=" + code);
  // Each origin breaks one rule: foreign host, wrong port, two labels, https, upper-case label,
  // empty label, and a path after the port.
  for (const std::string& origin :
       {"http://evil.test:" + port, std::string("http://ab12.localhost:1"),
        "http://a.b.localhost:" + port, "https://ab12.localhost:" + port, "http://AB.localhost:" + port,
        "http://.localhost:" + port, "http://ab12.localhost:" + port + "/x"}) {
    // Names the origin in the failure message, as the checks are the same in each round.
    SCOPED_TRACE(origin);
    Route({{"path", "/api/v1/auth/launch-code"},
           {"body", core::Json{{"code", code}, {"origin", origin}}.dump()}});
    auto refused = WebUIURL(ctx_, *client, "", "");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find(
                  "client: the daemon returned an invalid web interface origin"),
              std::string::npos);
  }

  // Six characters and upper case: this code misses both the length and the alphabet.
  Route({{"path", "/api/v1/auth/launch-code"}, {"body", R"({"code":"ABCDEF"})"}});
  auto bad = WebUIURL(ctx_, *client, "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "cannot open the web interface: the daemon issued no launch code (restart it if it is "
            "older than this program): client: the daemon returned an invalid launch code");
  Route({{"path", "/api/v1/token/rotate"}, {"body", R"({"token":"short"})"}});
  // "short" is not 64 hex digits, so the call fails although the daemon answered with success.
  auto rotated = client->RotateToken(ctx_);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().Message(), "client: the daemon returned an invalid token");
}

}  // namespace
}  // namespace dovrik::client
