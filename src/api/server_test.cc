/*
 * Checks a whole server from the outside: the tests build one with New, start it on loopback, send
 * real HTTP requests and compare status, headers, body and log lines. They move from construction
 * through start and shutdown to the request pipeline and token rotation. Get sends just the
 * headers it is given, while Call adds the bearer token currently in the fixture's token member,
 * so the choice between them decides whether a request is authenticated. Feature modules are
 * handed over as raw pointers, so a module is declared before the server that uses it and
 * destroyed after it. The fixture's configured port is already taken, which puts the server on a
 * free one.
 */
#include "api/server.h"

#include <atomic>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <zlib.h>

#include "api/decode.h"
#include "api/server_testing.h"
#include "apiutil/answer.h"
#include "apiutil/request.h"
#include "core/json.h"
#include "support/wait.h"

namespace dovrik::api {
namespace {

// Routes of a feature module: the size of what it was sent, and two failures.
class ProbeModule : public apiutil::Module {
 public:
  // The handlers capture nothing, so they hold no state between requests. The paths stay below
  // /api/v1/ because New refuses a module route outside it.
  void RegisterRoutes(apiutil::Router& router) override {
    router.Handle("POST", "/api/v1/probe-module/size", [](apiutil::ResponseWriter& w,
                                                          apiutil::Request& r) {
      // ReadBody fails once the body passes the route's limit. Returning with WriteError before
      // anything else is written lets that failure become the 413 which the body limit test
      // expects.
      auto body = ReadBody(r);
      if (!body) return apiutil::WriteError(w, body.error());
      apiutil::WriteJSON(w, 200, core::Json{{"size", body->size()}});
    });
    router.Handle("POST", "/api/v1/probe-module/headers",
                  [](apiutil::ResponseWriter& w, apiutil::Request& r) {
                    // The names are looked up in another case than the client sends them, which
                    // shows that case does not matter. An absent header reads as an empty string.
                    // For a repeated header, Header gives the first line and HeaderValues gives
                    // one entry per line, leaving "two, three" unsplit.
                    apiutil::WriteJSON(w, 200,
                                       core::Json{{"type", r.Header("content-type")},
                                                  {"missing", r.Header("If-None-Match")},
                                                  {"first", r.Header("X-Probe")},
                                                  {"all", r.HeaderValues("x-PROBE")},
                                                  {"limit", r.BodyLimit()}});
                  });
    router.Handle("GET", "/api/v1/probe-module/who", [](apiutil::ResponseWriter& w,
                                                        apiutil::Request& r) {
      // Reports what authentication decided about the caller. Other tests use this route as a
      // cheap request that succeeds only with a valid token.
      const apiutil::Access& a = apiutil::AccessFrom(r);
      apiutil::WriteJSON(w, 200, core::Json{{"client", a.client}, {"session", a.session}});
    });
    router.Handle("GET", "/api/v1/probe-module/list", [](apiutil::ResponseWriter& w,
                                                         apiutil::Request& r) {
      core::Json items = core::Json::array();
      // A missing or unreadable n counts as 0 and gives an empty array. With n=2 the answer is 60
      // bytes including the final newline, with n=300 it is 9682, so one route serves both sides
      // of the compression threshold.
      int64_t n = apiutil::QueryInt(r, "n", 0).value_or(0);
      for (int64_t i = 0; i < n; ++i) items.push_back({{"id", i}, {"name", fmt::format("file-{}.bin", i)}});
      apiutil::WriteJSON(w, 200, items);
    });
    router.Handle("GET", "/api/v1/probe-module/streamed",
                  [](apiutil::ResponseWriter& w, apiutil::Request&) {
                    w.SetHeader("Content-Type", "application/json");
                    (void)w.Stream(200, [](apiutil::ChunkWriter& out) -> core::Result<void> {
                      // Leading blanks are legal in JSON, so this is a valid document of 4098
                      // bytes. That is far more than the 60-byte list which stays plain for its
                      // size.
                      return out.Write(std::string(4096, ' ') + "[]");
                    });
                  });
    router.Handle("GET", "/api/v1/probe-module/throw",
                  [](apiutil::ResponseWriter&, apiutil::Request&) {
                    // Thrown before any write, so the status is still open and the client can be
                    // given a clean 500.
                    throw std::runtime_error("broken handler");
                  });
    router.HandleLocal("GET", "/api/v1/probe-module/throw-late",
                       [](apiutil::ResponseWriter& w, apiutil::Request&) {
                         // Status and part of the body are handed over before the throw. The
                         // client must then get 201 and "partial" unchanged, as a 500 can no
                         // longer replace them, and only the log tells of the failure.
                         w.WriteHeader(201);
                         (void)w.Write("partial");
                         throw std::runtime_error("broken after writing");
                       });
  }
};

// Gives an empty string both for a body that is not JSON and for one without an "error" member. An
// empty result therefore does not prove success by itself; the status does.
std::string ErrorCode(const FetchResult& r) {
  auto json = core::ParseJson(r.body);
  return json && json->contains("error") ? (*json)["error"].get<std::string>() : "";
}
std::string ErrorMessage(const FetchResult& r) {
  auto json = core::ParseJson(r.body);
  return json && json->contains("message") ? (*json)["message"].get<std::string>() : "";
}

// Each refused row lacks one thing only, so the message can come from no other check. Tokens of 31
// and 32 characters mark the two sides of the minimum length.
TEST(ServerNew, RefusesIncompleteOptions) {
  APIHome home;
  auto eng = &home.manager;
  struct Row {
    const char* name;
    Options options;
    std::string want;
  } rows[] = {
      {"no manager", {.settings = home.settings.get(), .token = kTestToken},
       "api: Options.Manager is required"},
      {"no settings", {.manager = eng, .token = kTestToken},
       "api: Options.Settings is required"},
      {"short token",
       {.manager = eng, .settings = home.settings.get(), .token = std::string(31, 'x')},
       "api: Options.Token must be at least 32 characters"},
      {"exact token",
       {.manager = eng, .settings = home.settings.get(), .token = std::string(32, 'x')},
       ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = Server::New(row.options);
    // ErrorText is empty for a success, so a row with an empty want demands that New succeeds.
    EXPECT_EQ(core::ErrorText(s), row.want);
    if (s) {
      EXPECT_EQ((*s)->Port(), 0);
      EXPECT_EQ((*s)->URL(), "");
      // Closing must work in the new state too, where no listener or serving thread exists yet.
      EXPECT_TRUE((*s)->Close().has_value());  // never started
    }
  }
}

// Registers the routes of one table row in their order, so that a single class can produce every
// kind of refusal.
class BadRoutes : public apiutil::Module {
 public:
  explicit BadRoutes(std::vector<std::pair<std::string, std::string>> routes)
      : routes_(std::move(routes)) {}
  void RegisterRoutes(apiutil::Router& router) override {
    // "POST local" registers with HandleLocal, "POST checked" with HandleCheckingFolders.
    for (const auto& [how, pattern] : routes_) {
      // A default-made handler is empty. The pattern "/api/v1/nil" keeps it that way, and the
      // others get one that does nothing, so that the handler is not the reason for their refusal.
      apiutil::Handler h;
      if (pattern != "/api/v1/nil") h = [](apiutil::ResponseWriter&, apiutil::Request&) {};
      // "POST local" gives "POST". For a plain "GET" find returns npos, and substr then takes the
      // whole string.
      std::string method = how.substr(0, how.find(' '));
      if (how.ends_with(" local")) {
        router.HandleLocal(method, pattern, h);
      } else if (how.ends_with(" checked")) {
        router.HandleCheckingFolders(method, pattern, h);
      } else {
        router.Handle(method, pattern, h);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> routes_;
};

// Refusals surface as the error of New, not at the registering call, and the first one is kept. In
// the "conflict" row both patterns match /api/v1/c/b/d and neither is more specific, so the router
// cannot choose. Core routes are registered before module routes, so in "core conflict" it is the
// module's pattern that is refused. A POST to files/move needs a stated policy for remote callers:
// the plain form fails, the checked and the local-only forms pass.
TEST(ServerNew, RefusesBadModuleRoutes) {
  APIHome home;
  auto eng = &home.manager;
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> routes;
    std::string want;
  } rows[] = {
      {"method", {{"TRACE", "/api/v1/x"}}, "api: module route \"/api/v1/x\": unsupported method \"TRACE\""},
      {"prefix", {{"GET", "/api/v2/x"}}, "api: module route \"/api/v2/x\" must start with /api/v1/"},
      {"bare", {{"GET", "/api/v1"}}, "api: module route \"/api/v1\" must start with /api/v1/"},
      {"blank", {{"GET", "/api/v1/a b"}}, "api: module route \"/api/v1/a b\" must start with /api/v1/"},
      {"nil", {{"GET", "/api/v1/nil"}}, "api: module route GET /api/v1/nil has a nil handler"},
      {"first wins", {{"TRACE", "/api/v1/x"}, {"GET", "/api/v2/x"}},
       "api: module route \"/api/v1/x\": unsupported method \"TRACE\""},
      {"conflict", {{"GET", "/api/v1/c/{a}/d"}, {"GET", "/api/v1/c/b/{e}"}},
       "api: route \"GET /api/v1/c/b/{e}\": pattern GET /api/v1/c/b/{e} conflicts with pattern "
       "GET /api/v1/c/{a}/d"},
      {"core conflict", {{"GET", "/api/v1/health"}},
       "api: route \"GET /api/v1/health\": pattern GET /api/v1/health conflicts with pattern GET "
       "/api/v1/health"},
      {"body folder without a remote policy", {{"POST", "/api/v1/files/move"}},
       "api: route \"POST /api/v1/files/move\" takes a folder from its body (dir) and does not say "
       "how a remote caller is kept to the download folders"},
      {"body folder checked", {{"POST checked", "/api/v1/files/move"}}, ""},
      {"body folder local only", {{"POST local", "/api/v1/files/move"}}, ""},
      {"undocumented route", {{"POST", "/api/v1/probe-module/x"}}, ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the server in the loop body, so it is destroyed after it. Options keeps only
    // its address.
    BadRoutes module(row.routes);
    auto s = Server::New({.manager = eng,
                          .settings = home.settings.get(),
                          .token = kTestToken,
                          .modules = {&module}});
    EXPECT_EQ(core::ErrorText(s), row.want);
  }
}

TEST(ServerLifecycle, FreePortStartTwiceAndShutdownOnce) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  int port = h.server->Port();
  EXPECT_GT(port, 0);
  EXPECT_NE(port, h.held.port());  // the configured one was taken
  EXPECT_EQ(h.server->URL(), fmt::format("http://127.0.0.1:{}", port));
  EXPECT_EQ(h.server->RemotePort(), 0);
  EXPECT_EQ(h.home.LogCount("api: configured port unavailable, using a free port"), 1u);
  EXPECT_EQ(core::ErrorText(h.server->Start(core::Context::Background())),
            "api: server already started");

  // Shutdown runs once. The second call does not repeat the steps but gets the stored result of
  // the first.
  EXPECT_TRUE(h.server->Shutdown(core::Context::Background()).has_value());
  EXPECT_TRUE(h.server->Shutdown(core::Context::Background()).has_value());
  // The port number survives the shutdown, so URLs built from it still name the old address. The
  // request at the end of this test depends on that.
  EXPECT_EQ(h.server->Port(), port);
  // Closed is final: a server cannot be started again, and the error is the closed sentinel rather
  // than "already started".
  auto again = h.server->Start(core::Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(core::Is(again.error(), core::ErrClosed));
  // Nothing of ours listens any more. The freed port may meanwhile belong to another program
  // that accepts and never answers, hence the bound.
  EXPECT_EQ(Fetch({.url = h.URL("/api/v1/health"), .timeout = std::chrono::seconds(10)}).status, 0);
}

TEST(ServerLifecycle, EndOfStartContextClosesTheServer) {
  ServerHome h;
  ASSERT_TRUE(h.server);
  h.server->Close().value();
  // A fresh server started under a context that ends.
  APIHome home;
  auto eng = &home.manager;
  HeldPort held;
  // Pointing the settings at a port the test itself holds makes Start fall back to a free one, so
  // the outcome does not hang on what else runs on the machine.
  home.SetPort(held.port());
  auto s = Server::New({.manager = eng, .settings = home.settings.get(), .token = kTestToken})
               .value();
  // Start is given a context that can end, which is the condition under which the server ties its
  // own life to it.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ASSERT_TRUE(s->Start(ctx).has_value());
  std::string url = s->URL() + "/api/v1/health";
  EXPECT_EQ(Fetch({.url = url}).status, 200);
  cancel();
  // The close need not be over when cancel() returns, so the test polls until no answer comes,
  // which Fetch reports as status 0.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Fetch({.url = url}).status == 0; }));
  EXPECT_TRUE(core::Is(s->Start(core::Context::Background()).error(), core::ErrClosed));
}

// A route whose handler returns only when its request context ends.
class BlockingModule : public apiutil::Module {
 public:
  // The handler captures this, so the module has to outlive the server. The test declares it first
  // for that reason.
  void RegisterRoutes(apiutil::Router& router) override {
    router.Handle("GET", "/api/v1/blocking/wait",
                  [this](apiutil::ResponseWriter& w, apiutil::Request& r) {
                    // Set before the wait, so the test can hold back its shutdown until the
                    // request is really inside the handler. Without it the shutdown could come
                    // first and find nothing to wait for.
                    entered = true;
                    // A shutdown ends the request contexts only after its graceful stop, so this
                    // handler keeps that stop waiting for as long as it is allowed to.
                    r.Context().Wait();
                    apiutil::WriteJSON(w, 200, core::Json{{"ended", true}});
                  });
  }
  // Atomic because a request thread writes it while the test thread reads it.
  std::atomic<bool> entered{false};
};

TEST(ServerLifecycle, StuckHandlerMakesShutdownFailButClosesTheServer) {
  BlockingModule module;
  ServerHome h({.modules = {&module}});
  // Declared before the thread that fills it, so it is still alive when that thread is joined.
  FetchResult stuck;
  std::jthread caller([&] { stuck = h.Call("GET", "/api/v1/blocking/wait"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return module.entered.load(); }));
  // The graceful stop waits for the handler, and the handler waits for a context that ends only
  // after the graceful stop. Nothing but this deadline breaks the circle, so the 300 ms run out
  // and the shutdown must report them.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
  auto first = h.server->Shutdown(ctx);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(core::Is(first.error(), core::ErrDeadlineExceeded));
  // The handler saw its context end; the server is closed and keeps its answer.
  caller.join();
  // The new context has no deadline and the handler is done, yet the error is the same: later
  // callers get the result of the one run, not a fresh attempt.
  auto second = h.server->Shutdown(core::Context::Background());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), first.error().Message());
  EXPECT_TRUE(core::Is(h.server->Start(core::Context::Background()).error(), core::ErrClosed));
}

TEST(Health, AnswersWithoutTokenAndHeadGetsHeaders) {
  ServerHome h;
  auto r = h.Get("/api/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\",\"version\":\"test\",\"webUI\":false}\n");
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("cache-control"), "no-store");

  // HEAD must announce the length of the GET body while sending none of it.
  auto head = Fetch({.method = "HEAD", .url = h.URL("/api/v1/health")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("content-length"), std::to_string(r.body.size()));

  // A public route ignores a bad token.
  EXPECT_EQ(h.Get("/api/v1/health", {"Authorization: Bearer wrong"}).status, 200);

  // Call carries a valid token, so the request gets as far as the method check and is told which
  // methods exist.
  auto del = h.Call("DELETE", "/api/v1/health");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.Header("allow"), "GET, HEAD");
  EXPECT_EQ(ErrorCode(del), "method_not_allowed");
  EXPECT_EQ(ErrorMessage(del), "method DELETE not allowed");
  // The same request without a token stops at authentication. The route is public for its own
  // methods only, so the 401 comes before the 405.
  EXPECT_EQ(Fetch({.method = "DELETE", .url = h.URL("/api/v1/health")}).status, 401);
}

// The host name is compared without regard to case, but the port must match as text. "localhost:0"
// followed by the port is the same number and still refused, and so is an address with no port.
TEST(Pipeline, HostHeaderMatrix) {
  ServerHome h;
  std::string port = std::to_string(h.server->Port());
  struct Row {
    std::string host;
    int status;
  } rows[] = {
      {"127.0.0.1:" + port, 200},  {"localhost:" + port, 200}, {"LOCALHOST:" + port, 200},
      {"[::1]:" + port, 200},      {"localhost:0" + port, 403}, {"example.test:" + port, 403},
      {"127.0.0.1", 403},          {"localhost:+" + port, 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    auto r = h.Get("/api/v1/health", {"Host: " + row.host});
    EXPECT_EQ(r.status, row.status);
    if (row.status == 403) {
      EXPECT_EQ(ErrorCode(r), "forbidden");
      EXPECT_EQ(ErrorMessage(r), "forbidden: invalid Host header");
    }
    // Checked for refused rows too: the security headers must be there even when the Host check
    // ends the request.
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
  }
}

// A browser may take [::1] as well as 127.0.0.1 for a loopback name: the server holds both at its
// port, and where another socket holds [::1] at the configured port it moves to one where it holds
// both rather than leave that socket the browser's connections.
TEST(Pipeline, HoldsBothLoopbackAddressesOfItsPort) {
  HeldPort six(/*ipv6=*/true);
  if (six.port() == 0) GTEST_SKIP() << "this machine has no IPv6 loopback";
  ServerHome h({}, {}, six.port());
  ASSERT_TRUE(h.server);
  int port = h.server->Port();
  EXPECT_NE(port, six.port());
  // The text is only the start of the logged message, as LogCount looks for a part of a line.
  EXPECT_EQ(h.home.LogCount("api: configured port unavailable"), 1u);
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Fetch({.url = fmt::format("http://{}:{}/api/v1/health", host, port)}).status, 200);
  }
  // Both go at shutdown.
  ASSERT_TRUE(h.server->Close());
  // Compared against 200 rather than 0, since another program may have taken the freed port and
  // may answer in its own way.
  EXPECT_NE(Fetch({.url = fmt::format("http://[::1]:{}/api/v1/health", port)}).status, 200);
}

// The daemon allows the extensions that its native-messaging manifests name; any other extension
// is a foreign origin, and a preflight of one gets nothing either.
TEST(Pipeline, OnlyRegisteredExtensionsPassTheOriginCheck) {
  const std::string registered = "chrome-extension://" + std::string(32, 'k');
  // The callback refers to the string above and runs on request threads. The string is declared
  // before the server and so outlives those calls.
  ServerHome h({.extension_allowed = [&](std::string_view origin) { return origin == registered; }});
  struct Row {
    std::string origin;
    int status;
  } rows[] = {
      {registered, 200},
      {"chrome-extension://" + std::string(32, 'a'), 403},
      {"moz-extension://abc-1.2_3", 403},
      {h.server->BrowserOrigin(), 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.origin);
    auto r = h.Get("/api/v1/health", {"Origin: " + row.origin});
    EXPECT_EQ(r.status, row.status);
    // An allowed origin is echoed back. A refused one gets no such header, so the browser keeps
    // the answer from the page.
    EXPECT_EQ(r.Header("access-control-allow-origin"), row.status == 200 ? row.origin : "");
    auto preflight = h.Call("OPTIONS", "/api/v1/tasks", std::nullopt,
                            {"Origin: " + row.origin, "Access-Control-Request-Method: POST"});
    EXPECT_EQ(preflight.status, row.status == 200 ? 204 : 403);
  }
}

// No extension callback is set here, so well-formed extension origins pass, including the
// moz-extension one that the test above sees refused. Upper-case letters or 129 characters make an
// extension origin malformed. The server's own origin may end in one slash, but a path or a query
// after an origin is refused.
TEST(Pipeline, OriginMatrixAndPreflight) {
  ServerHome h;
  std::string port = std::to_string(h.server->Port());
  std::string extension = "chrome-extension://" + std::string(32, 'k');
  struct Row {
    std::string origin;
    int status;
  } rows[] = {
      {extension, 200},
      {"moz-extension://abc-1.2_3", 200},
      {h.server->BrowserOrigin(), 200},
      {h.server->BrowserOrigin() + "/", 200},
      // Only the browser's origin of this run: the addresses are no page's origin.
      {"http://localhost:" + port, 403},
      {"http://127.0.0.1:" + port + "/", 403},
      {"http://[::1]:" + port, 403},
      {"null", 403},
      {"http://localhost:" + port + "/path", 403},
      {"http://localhost:" + port + "?q", 403},
      {"http://localhost:" + std::to_string(h.server->Port() + 1), 403},
      {"https://localhost:" + port, 403},
      {"chrome-extension://ABC", 403},
      {"chrome-extension://" + std::string(129, 'a'), 403},
      {"http://evil.test", 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.origin);
    auto r = h.Get("/api/v1/health", {"Origin: " + row.origin});
    EXPECT_EQ(r.status, row.status);
    // Expected on refusals as well: a shared cache must not hand the answer for one origin to
    // another.
    EXPECT_EQ(r.Header("vary"), "Origin");
    if (row.status == 200) {
      // Echoed exactly as sent, so the row with a trailing slash gets its slash back.
      EXPECT_EQ(r.Header("access-control-allow-origin"), row.origin);
      EXPECT_EQ(r.Header("access-control-expose-headers"), "Retry-After, Content-Disposition");
    } else {
      EXPECT_EQ(ErrorMessage(r), "forbidden: cross-origin request refused");
      EXPECT_EQ(r.Header("access-control-allow-origin"), "");
    }
    EXPECT_EQ(r.Header("access-control-allow-credentials"), "");
  }
  // Without an Origin header the request counts as no page's call: it passes, and no CORS header
  // is added.
  auto plain = h.Get("/api/v1/health");
  EXPECT_EQ(plain.Header("vary"), "");
  EXPECT_EQ(plain.Header("access-control-allow-origin"), "");

  // Sent without a token and to a path with no route. The 204 shows that preflights are answered
  // ahead of both authentication and routing, as browsers attach no Authorization header to them.
  auto pre = Fetch({.method = "OPTIONS",
                    .url = h.URL("/api/v1/no-such-route"),
                    .headers = {"Origin: " + extension, "Access-Control-Request-Method: POST"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(pre.Header("access-control-allow-headers"), "Authorization, Content-Type");
  EXPECT_EQ(pre.Header("access-control-max-age"), "600");
}

// A credential in an unusable form counts as missing: another scheme, or 513 characters. A
// well-formed token that does not match counts as invalid. The scheme's case and extra blanks
// around the token do not matter.
TEST(Pipeline, TokenMatrix) {
  ProbeModule module;
  ServerHome h({.modules = {&module}});
  const std::string who = "/api/v1/probe-module/who";
  struct Row {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string message;
  } rows[] = {
      {"none", {}, 401, "unauthorized: missing bearer token"},
      {"wrong", {"Authorization: Bearer " + std::string(64, 'b')}, 401,
       "unauthorized: invalid or expired token"},
      {"basic", {"Authorization: Basic " + kTestToken}, 401, "unauthorized: missing bearer token"},
      {"oversized", {"Authorization: Bearer " + std::string(513, 'a')}, 401,
       "unauthorized: missing bearer token"},
      {"lower case, spaces", {"Authorization: bearer   " + kTestToken + "   "}, 200, ""},
      {"extension beats cli",
       {"Authorization: Bearer " + kTestToken, "X-Dovrik-Client: cli",
        "Origin: chrome-extension://abcdefgh"},
       200, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = h.Get(who, row.headers);
    EXPECT_EQ(r.status, row.status);
    if (row.status == 401) {
      EXPECT_EQ(ErrorCode(r), "unauthorized");
      EXPECT_EQ(ErrorMessage(r), row.message);
      EXPECT_EQ(r.Header("www-authenticate"), "Bearer realm=\"Dovrik\"");
    }
  }
  // Index 5 is the "extension beats cli" row, so a row added before it changes what is tested
  // here. The extension origin wins over the client header that names the CLI.
  auto ext = h.Get(who, rows[5].headers);
  EXPECT_EQ(ext.body, "{\"client\":\"extension\",\"session\":\"local\"}\n");
  // The header value is matched without regard to case: "CLI" is reported as "cli".
  auto cli = h.Get(who, {"Authorization: Bearer " + kTestToken, "X-Dovrik-Client: CLI"});
  EXPECT_EQ(cli.body, "{\"client\":\"cli\",\"session\":\"local\"}\n");
  // The query and subprotocol places count for the event stream only.
  EXPECT_EQ(h.Get(who + "?token=" + kTestToken).status, 401);

  // Without a token an unknown path gives 401, not 404, so the caller does not learn which routes
  // exist. With one, the 404 names the method and path and still carries the API's own headers.
  for (std::string path : {"/api", "/api/", "/api/v1/nothing/here"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(h.Get(path).status, 401);
    auto known = h.Call("GET", path);
    EXPECT_EQ(known.status, 404);
    EXPECT_EQ(ErrorMessage(known), "not found: no API route for GET " + path);
    EXPECT_EQ(known.Header("cache-control"), "no-store");
    EXPECT_EQ(known.Header("x-content-type-options"), "nosniff");
  }
}

TEST(Pipeline, BodyLimitsWithAndWithoutLength) {
  ProbeModule module;
  ServerHome h({.modules = {&module}});
  // One byte past the core limit, the smallest size that has to be refused.
  std::string over_core(kBodyLimit + 1, 'x');
  // A core route refuses a declared length over 8 MiB before it runs.
  auto declared = h.Call("POST", "/api/v1/token/rotate", over_core);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body,
            "{\"error\":\"invalid_input\",\"message\":\"request body too large\",\"field\":\"body\"}\n");
  EXPECT_EQ(h.Call("GET", "/api/v1/probe-module/who").status, 200);  // the token did not change

  // A module route takes the same body, and refuses one past its own limit as it reads, with or
  // without a declared length.
  struct Row {
    // The first size is above the core limit and below the module one, so a 200 proves that the
    // larger limit applies to module routes. The second is one byte past the module limit.
    uint64_t size;
    bool chunked;
    int status;
  } rows[] = {{kBodyLimit + 1, false, 200},
              {kBodyLimit + 1, true, 200},
              {kModuleBodyLimit + 1, false, 413},
              {kModuleBodyLimit + 1, true, 413}};
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} chunked={}", row.size, row.chunked));
    auto r = Fetch({.method = "POST",
                    .url = h.URL("/api/v1/probe-module/size"),
                    .headers = {"Authorization: Bearer " + kTestToken},
                    .body = std::string(row.size, 'x'),
                    .chunked = row.chunked});
    EXPECT_EQ(r.status, row.status);
    if (row.status == 200) {
      EXPECT_EQ(r.body, fmt::format("{{\"size\":{}}}\n", row.size));
    } else {
      // The rest of the body is still unread on the connection and would be taken for the next
      // request, so the connection has to end with this answer.
      EXPECT_EQ(r.Header("connection"), "close");
      EXPECT_EQ(ErrorMessage(r), "request body too large");
    }
  }
}

TEST(Pipeline, ModuleReadsHeadersAndItsBodyLimit) {
  ProbeModule module;
  ServerHome h({.modules = {&module}});
  auto r = Fetch(
      {.method = "POST",
       .url = h.URL("/api/v1/probe-module/headers"),
       .headers = {"Authorization: Bearer " + kTestToken, "Content-Type: text/csv; charset=utf-8",
                   "X-Probe: one", "x-probe: two, three"},
       .body = "a,b\n"});
  ASSERT_EQ(r.status, 200);
  // Compared as text, so the members must come in the order in which the handler lists them.
  EXPECT_EQ(r.body, fmt::format("{{\"type\":\"text/csv; charset=utf-8\",\"missing\":\"\",\"first\":"
                                "\"one\",\"all\":[\"one\",\"two, three\"],\"limit\":{}}}\n",
                                kModuleBodyLimit));
}

TEST(Pipeline, CoreBodyLimitWhileReading) {
  // Passed as an extra core route, which puts it under the core limit instead of the larger module
  // limit.
  Route size{.method = "POST",
             .pattern = "/api/v1/probe-core/size",
             .handler = [](apiutil::ResponseWriter& w, apiutil::Request& r) {
               auto body = ReadBody(r);
               if (!body) {
                 // Keeps the size failure apart from other read errors, so a 413 in this test
                 // cannot stand for a broken read.
                 return apiutil::WriteJSON(w, body.error() == ErrBodyTooLarge ? 413 : 500,
                                           core::Json{{"error", body.error().Message()}});
               }
               apiutil::WriteJSON(w, 200, core::Json{{"size", body->size()}});
             }};
  ServerHome h({}, {size});
  // With a declared length the pipeline can refuse before the handler runs. A chunked body
  // declares none, so there only ReadBody can notice the extra byte.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    auto fetch = [&](size_t n) {
      return Fetch({.method = "POST",
                    .url = h.URL("/api/v1/probe-core/size"),
                    .headers = {"Authorization: Bearer " + kTestToken},
                    .body = std::string(n, 'z'),
                    .chunked = chunked});
    };
    // A body of exactly the limit is allowed; the refusal starts one byte later.
    EXPECT_EQ(fetch(kBodyLimit).status, 200);
    auto over = fetch(kBodyLimit + 1);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.Header("connection"), "close");
  }
}

// Returns a marker text instead of partial output when the stream is damaged or cut short. The
// marker equals no JSON body, so the comparison in the caller fails visibly.
std::string Gunzip(const std::string& packed) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only, so a bare zlib
  // stream fails here.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  // Ends with Z_STREAM_END on a complete stream. Truncated input runs dry and gives Z_BUF_ERROR,
  // which also leaves the loop, so it cannot spin.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Appends only what this round produced. For the 9682-byte list 6702 bytes of the buffer stay
    // free, and 16384 - 6702 = 9682.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string("<corrupt gzip>");
}

TEST(Pipeline, JSONAnswersAreGzippedForAClientThatTakesIt) {
  ProbeModule module;
  ServerHome h({.modules = {&module}});
  std::string auth = "Authorization: Bearer " + kTestToken;
  auto plain = Fetch({.url = h.URL("/api/v1/probe-module/list?n=300"), .headers = {auth}});
  ASSERT_EQ(plain.status, 200);
  ASSERT_GT(plain.body.size(), 8000u);
  EXPECT_EQ(plain.Header("content-encoding"), "");
  // The plain answer names Accept-Encoding too, because the same URL can also be answered with
  // gzip and a cache has to keep the two apart.
  EXPECT_EQ(plain.Header("vary"), "Accept-Encoding");
  // In the rows, "*;q=0.5" admits gzip although only br is named, while "gzip;q=0" forbids it.
  // Vary is empty where the answer would be plain for any client.
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    bool packed;
    std::string vary;
  };
  for (const Case& c : std::vector<Case>{
           {"list?n=300", {"Accept-Encoding: gzip, deflate"}, true, "Accept-Encoding"},
           {"list?n=300", {"Accept-Encoding: br;q=1, *;q=0.5"}, true, "Accept-Encoding"},
           {"list?n=300", {"Accept-Encoding: gzip;q=0"}, false, "Accept-Encoding"},
           {"list?n=300", {"Accept-Encoding: identity"}, false, "Accept-Encoding"},
           // A page's call: the answer varies with its origin too.
           {"list?n=300",
            {"Accept-Encoding: gzip", "Origin: " + h.server->BrowserOrigin()},
            true,
            "Origin, Accept-Encoding"},
           // Too small to be worth it, and a streamed answer, go as they are.
           {"list?n=2", {"Accept-Encoding: gzip"}, false, ""},
           {"streamed", {"Accept-Encoding: gzip"}, false, ""},
       }) {
    SCOPED_TRACE(c.path + " " + c.headers[0]);
    std::vector<std::string> headers = c.headers;
    headers.push_back(auth);
    auto r = Fetch({.url = h.URL("/api/v1/probe-module/" + c.path), .headers = headers});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-encoding"), c.packed ? "gzip" : "");
    EXPECT_EQ(r.Header("vary"), c.vary);
    if (c.path == "list?n=300") {
      // Unpacking must give back the plain body byte for byte.
      EXPECT_EQ(c.packed ? Gunzip(r.body) : r.body, plain.body);
      if (c.packed) {
        // A quarter of 9682 is 2420 bytes, a mark that such repetitive entries pass easily.
        EXPECT_LT(r.body.size(), plain.body.size() / 4);
        // The length has to count the packed bytes. The plain length would leave the client
        // waiting for bytes that never come.
        EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
      }
    }
  }
  // A HEAD request gets the plain answer's length, as before.
  auto head = Fetch({.method = "HEAD",
                     .url = h.URL("/api/v1/probe-module/list?n=300"),
                     .headers = {auth, "Accept-Encoding: gzip"}});
  EXPECT_EQ(head.Header("content-encoding"), "");
}

TEST(Pipeline, ThrowingHandlers) {
  ProbeModule module;
  ServerHome h({.modules = {&module}});
  // The client gets a fixed message, and the exception's own text "broken handler" does not appear
  // in it.
  auto early = h.Call("GET", "/api/v1/probe-module/throw");
  EXPECT_EQ(early.status, 500);
  EXPECT_EQ(early.body, "{\"error\":\"internal\",\"message\":\"internal server error\"}\n");
  auto late = h.Call("GET", "/api/v1/probe-module/throw-late");
  EXPECT_EQ(late.status, 201);
  EXPECT_EQ(late.body, "partial");
  // One line for each of the two throws, whether or not the answer had begun.
  EXPECT_EQ(h.home.LogCount("api: handler panic"), 2u);
  EXPECT_EQ(h.Get("/api/v1/health").status, 200);  // the server lives on
}

TEST(Pipeline, OversizedHeadersAreRefused) {
  ServerHome h;
  // Builds fields of 10 KiB under distinct names. No single value comes near the 64 KiB cap, so
  // only the total can cause a refusal; the limit lies between the 200 KiB that pass and the 300
  // KiB that do not.
  auto many = [](int count) {
    std::vector<std::string> headers;
    for (int i = 0; i < count; ++i) headers.push_back(fmt::format("X-Big-{}: {}", i, std::string(10 * 1024, 'h')));
    return headers;
  };
  EXPECT_EQ(h.Get("/api/v1/health", many(30)).status, 431);  // 300 KiB of headers
  EXPECT_EQ(h.Get("/api/v1/health", many(20)).status, 200);  // 200 KiB
  // One field above the HTTP library's own cap of 64 KiB per value is refused the same way.
  EXPECT_EQ(h.Get("/api/v1/health", {"X-Big: " + std::string(100 * 1024, 'h')}).status, 431);
}

// Drops the line break, so the result can be compared with a token directly. A file that cannot be
// opened gives an empty string.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(TokenRotation, OldTokenIsToldForFifteenMinutes) {
  ProbeModule module;
  ServerHome h({.modules = {&module}});
  auto rotated = h.Call("POST", "/api/v1/token/rotate");
  ASSERT_EQ(rotated.status, 200);
  auto json = core::ParseJson(rotated.body).value();
  std::string fresh = json["token"].get<std::string>();
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The file must already hold the new token when the answer arrives, since the message for the
  // old one sends clients there.
  EXPECT_EQ(FirstLine(h.home.paths.TokenFile()), fresh);
  EXPECT_EQ(h.home.LogCount("api: local API token rotated"), 1u);
  // The rotation is logged, the token itself must not be.
  EXPECT_EQ(h.home.LogCount(fresh), 0u);

  // The fixture still holds the first token, so this call presents the replaced one and gets its
  // own error code. The request after it shows that a token which was never valid gets the
  // ordinary code.
  auto old = h.Call("GET", "/api/v1/probe-module/who");
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(ErrorCode(old), "token_rotated");
  EXPECT_EQ(ErrorMessage(old), "the API token was rotated: use the new token (the content of " +
                                   h.home.paths.TokenFile() + ", or `dovrik token`)");
  EXPECT_EQ(old.Header("www-authenticate"), "Bearer realm=\"Dovrik\"");
  EXPECT_EQ(ErrorCode(h.Get("/api/v1/probe-module/who", {"Authorization: Bearer " +
                                                             std::string(64, 'c')})),
            "unauthorized");
  h.token = fresh;
  EXPECT_EQ(h.Call("GET", "/api/v1/probe-module/who").status, 200);

  // The server reads the fixture's clock, so 901 seconds pass at once. One second past the window,
  // the old token is treated like any unknown one.
  h.home.clock.Advance(std::chrono::minutes(15) + std::chrono::seconds(1));
  h.token = kTestToken;
  EXPECT_EQ(ErrorCode(h.Call("GET", "/api/v1/probe-module/who")), "unauthorized");
}

TEST(TokenRotation, OnlyTheLastFourReplacedTokensAreRemembered) {
  ProbeModule module;
  ServerHome h({.modules = {&module}});
  std::vector<std::string> tokens = {kTestToken};
  for (int i = 0; i < 5; ++i) {
    auto r = h.Call("POST", "/api/v1/token/rotate");
    ASSERT_EQ(r.status, 200);
    // The next rotation has to authenticate with the token just issued; keeping the old one would
    // end the loop with a 401.
    h.token = core::ParseJson(r.body).value()["token"].get<std::string>();
    tokens.push_back(h.token);
  }
  auto code = [&](const std::string& t) {
    return ErrorCode(h.Get("/api/v1/probe-module/who", {"Authorization: Bearer " + t}));
  };
  // Five rotations replace tokens 0 to 4. Only the last four of these are remembered, so token 0
  // is forgotten although its fifteen minutes are not over, 1 to 4 are told of the rotation, and 5
  // is current and gives no error code.
  EXPECT_EQ(code(tokens[0]), "unauthorized");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(code(tokens[i]), "token_rotated") << i;
  EXPECT_EQ(code(tokens[5]), "");
}

TEST(TokenRotation, ConcurrentRotationsLeaveFileAndServerAgreeing) {
  ProbeModule module;
  ServerHome h({.modules = {&module}});
  // Sized before the threads start, so each writes an element of its own and needs no lock. A
  // string left empty means that this rotation was refused.
  std::vector<std::string> got(2);
  {
    // The threads join at the end of this inner block, so both results are complete before they
    // are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        auto r = h.Call("POST", "/api/v1/token/rotate");
        if (r.status == 200) got[i] = core::ParseJson(r.body).value()["token"].get<std::string>();
      });
    }
  }
  // Both carry the first token: one that authenticates after the other's rotation is refused.
  ASSERT_TRUE(!got[0].empty() || !got[1].empty());
  // Whichever rotation came last, file and server have to agree: the token in the file must be one
  // that was handed out, and the server must accept it.
  std::string in_file = FirstLine(h.home.paths.TokenFile());
  EXPECT_TRUE(in_file == got[0] || in_file == got[1]);
  h.token = in_file;
  EXPECT_EQ(h.Call("GET", "/api/v1/probe-module/who").status, 200);
  // Runs only when both rotations succeeded. The token that is not in the file was then replaced
  // by the other and must be known as such.
  if (!got[0].empty() && !got[1].empty()) {
    std::string earlier = in_file == got[0] ? got[1] : got[0];
    EXPECT_EQ(ErrorCode(h.Get("/api/v1/probe-module/who", {"Authorization: Bearer " + earlier})),
              "token_rotated");
  }
}

// No paths are given in the options, so there is no directory for a token file. The route still
// exists and answers 501 to an authenticated caller, rather than issuing a token that no file
// would hold.
TEST(TokenRotation, WithoutConfigurationDirectory) {
  APIHome home;
  auto eng = &home.manager;
  HeldPort held;
  home.SetPort(held.port());
  auto s = Server::New({.manager = eng, .settings = home.settings.get(), .token = kTestToken})
               .value();
  ASSERT_TRUE(s->Start(core::Context::Background()).has_value());
  auto r = Fetch({.method = "POST",
                  .url = s->URL() + "/api/v1/token/rotate",
                  .headers = {"Authorization: Bearer " + kTestToken}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(ErrorMessage(r), "feature not available: token rotation (no configuration directory)");
}

}  // namespace
}  // namespace dovrik::api
