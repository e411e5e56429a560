// A running API server for tests: a private home with real settings, store and engine, the server
// started on a free loopback port, and requests to it through libcurl. Only tests include this
// file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/events_routes.h"
#include "api/server.h"
#include "api/task_routes.h"
#include "api/testing/http_client_testing.h"
#include "api/unused_manager_testing.h"
#include "apiutil/testing/http_testing.h"
#include "config/manager.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::api {

inline const std::string kTestToken(64, 'a');

struct ServerTesting {
  // Applies the current settings to the listeners now.
  static void ApplySettings(Server& s) { s.ApplySettings(); }
  // A server with extra core routes (full patterns).
  static core::Result<std::unique_ptr<Server>> NewWithCoreRoutes(Options options,
                                                                 std::vector<Route> routes) {
    return Server::Build(std::move(options), std::move(routes));
  }
  // The route that method and path select, or null.
  static const Route* FindRoute(const Server& server, std::string_view method,
                                std::string_view path) {
    RouteTable::Found found = server.routes_.Find(false, method, path);
    return found.outcome == RouteTable::Outcome::kMatch ? &server.routes_.At(found.index) : nullptr;
  }
  // The registered routes, in order.
  static const std::vector<Route>& Routes(const Server& server) { return server.routes_.All(); }
  // The server's own task routes, whose handlers tests call with requests they build.
  static TaskRoutes& Tasks(Server& server) { return *server.tasks_; }
  // Runs the handler of request's route as the chain does once the caller is authenticated, with
  // the path values filled in; the caller's access (request.access.remote) is the request's own.
  // The listener's refusal of local-only routes is not applied. False when no route matches.
  static bool Serve(const Server& server, apiutil::MemoryRequest& request,
                    apiutil::MemoryResponse& response) {
    RouteTable::Found found = server.routes_.Find(false, request.method, request.path);
    if (found.outcome != RouteTable::Outcome::kMatch) return false;
    request.path_values = std::move(found.values);
    server.routes_.At(found.index).handler(response, request);
    return true;
  }
  // Event stream: its handler, for requests a test builds, and the seams of its keepalive.
  static apiutil::Handler EventsHandler(Server& s) {
    return Bind(s.events_.get(), &EventRoutes::HandleEvents);
  }
  static void SetStreamSessions(Server& s, std::shared_ptr<const StreamSessionWatch> watch) {
    s.events_->deps_.sessions = std::move(watch);
  }
  static void SetPingPeriod(Server& s, core::Duration period) { s.events_->ping_period_ = period; }
  static int OpenStreams(Server& s) { return s.events_->active_.load(); }
};

// A private home: folders, a real settings manager, a kept log and a clock tests move.
class APIHome {
 public:
  APIHome() : paths{tmp.Path("config"), tmp.Path("data"), tmp.Path("cache"), tmp.Path("logs")} {
    (void)paths.EnsureDirs();
    settings = config::Manager::Load(
                   paths, {config::WithLogger(core::Logger()), config::WithHome(tmp.Path())})
                   .value();
  }
  // Points api.port at port.
  void SetPort(int port) {
    (void)settings->Update([port](core::Settings& s) -> core::Result<void> {
      s.api.port = port;
      return {};
    });
  }
  size_t LogCount(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : writer->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  platform::ScopedTempDir tmp{"dovrik-api"};
  config::Paths paths;
  std::unique_ptr<config::Manager> settings;
  UnusedManager manager;
  std::shared_ptr<core::MemoryWriter> writer = std::make_shared<core::MemoryWriter>();
  core::Logger logger{core::NewJSONHandler(writer, {.level = core::Level::kDebug})};
  core::FakeClock clock;
};

class ServerHome {
 public:
  // The configured port (port, else one held by another socket, so that the server takes a free
  // one).
  explicit ServerHome(Options extra = {}, std::vector<Route> core_routes = {}, int port = 0) {
    home.SetPort(port != 0 ? port : held.port());
    if (!extra.manager) extra.manager = &home.manager;
    extra.settings = home.settings.get();
    extra.paths = home.paths;
    if (extra.token.empty()) extra.token = kTestToken;
    if (extra.version.empty()) extra.version = "test";
    if (!extra.clock) extra.clock = &home.clock;
    extra.logger = home.logger;  // the lines the tests read
    auto made = ServerTesting::NewWithCoreRoutes(std::move(extra), std::move(core_routes));
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return;
    }
    server = std::move(*made);
    if (auto started = server->Start(core::Context::Background()); !started) {
      ADD_FAILURE() << started.error().Message();
    }
  }

  std::string URL(const std::string& path) const { return server->URL() + path; }
  // The Host header of the browser's origin of this run.
  std::string BrowserHost() const {
    return "Host: " + server->BrowserOrigin().substr(std::string_view("http://").size());
  }
  // GET at the browser's origin, as the interface's pages ask.
  FetchResult Page(const std::string& path, std::vector<std::string> headers = {}) const {
    headers.push_back(BrowserHost());
    return Get(path, std::move(headers));
  }

  FetchResult Get(const std::string& path, std::vector<std::string> headers = {}) const {
    return Fetch({.method = "GET", .url = URL(path), .headers = std::move(headers)});
  }
  // With the current test token.
  FetchResult Call(const std::string& method, const std::string& path,
                   std::optional<std::string> body = std::nullopt,
                   std::vector<std::string> headers = {}) const {
    headers.push_back("Authorization: Bearer " + token);
    return Fetch({.method = method, .url = URL(path), .headers = headers, .body = body});
  }

  HeldPort held;
  APIHome home;
  std::unique_ptr<Server> server;
  std::string token = kTestToken;
};

// The remote listener of a ServerHome's server, turned on at 127.0.0.1 with a password set and a
// session logged in; Call sends a request there with that session. A failed step is a test failure
// and leaves token empty.
class RemoteLogin {
 public:
  explicit RemoteLogin(ServerHome& home) : home_(home) {
    auto updated = home.home.settings->Update([](core::Settings& s) -> core::Result<void> {
      s.api.remote.enabled = true;
      s.api.remote.bind_address = "127.0.0.1";
      s.api.remote.port = HeldPort().port();
      return {};
    });
    if (!updated) {
      ADD_FAILURE() << updated.error().Message();
      return;
    }
    ServerTesting::ApplySettings(*home.server);
    if (home.server->RemotePort() == 0) {
      ADD_FAILURE() << "the remote listener did not start";
      return;
    }
    constexpr std::string_view kPassword = R"({"password":"correct horse battery"})";
    if (home.Call("POST", "/api/v1/remote/password", std::string(kPassword)).status != 204) {
      ADD_FAILURE() << "the remote password was refused";
      return;
    }
    FetchResult login = Call("POST", "/api/v1/auth/login", std::string(kPassword), false);
    if (login.status != 200) {
      ADD_FAILURE() << login.status << " " << login.body << login.error;
      return;
    }
    token = core::Json::parse(login.body)["token"].get<std::string>();
  }

  FetchResult Call(const std::string& method, const std::string& path,
                   std::optional<std::string> body = std::nullopt, bool with_token = true) const {
    std::vector<std::string> headers;
    if (with_token) headers.push_back("Authorization: Bearer " + token);
    return Fetch({.method = method,
                  .url = fmt::format("https://127.0.0.1:{}{}", home_.server->RemotePort(), path),
                  .headers = headers,
                  .body = std::move(body),
                  .insecure = true});
  }

  std::string token;

 private:
  ServerHome& home_;
};

}  // namespace dovrik::api
