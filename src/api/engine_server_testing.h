// A running API server over a real engine, store and settings manager in a private home, for
// tests of the routes that reach the engine. Only tests include this file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/server.h"
#include "api/server_testing.h"
#include "api/testing/http_client_testing.h"
#include "core/clock.h"
#include "core/json.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "support/wait.h"

namespace dovrik::api {

class EngineServerHome {
 public:
  // Feature modules that need the engine and the settings, made once both exist.
  using ModulesFor =
      std::function<std::vector<apiutil::Module*>(engine::Engine&, config::Manager&)>;

  // The engine runs on the system clock unless engine_options names another; with stop_main the
  // queue main is stopped first, so added tasks stay queued and reach no host. modules_for's
  // modules are mounted after those of extra. With real_http the engine's network is the real
  // HTTP client factory over the home's settings.
  explicit EngineServerHome(Options extra = {}, engine::Options engine_options = {},
                            bool stop_main = true, const ModulesFor& modules_for = nullptr,
                            bool real_http = false) {
    (void)home.settings->Update([this](core::Settings& s) -> core::Result<void> {
      s.api.port = held.port();
      return {};
    });
    home.OpenStore();
    if (stop_main) home.StopMainQueue();
    if (!engine_options.clock) engine_options.clock = &core::SystemClock();
    if (real_http) engine_options.env = home.HTTPEnv();
    engine = home.NewEngine(std::move(engine_options));
    if (auto started = engine->Start(core::Context::Background()); !started) {
      ADD_FAILURE() << started.error().Message();
      return;
    }
    if (modules_for) {
      for (apiutil::Module* m : modules_for(*engine, *home.settings)) extra.modules.push_back(m);
    }
    extra.manager = engine.get();
    extra.secrets = &engine->Contents();
    extra.settings = home.settings.get();
    extra.paths = home.paths;
    extra.store = home.store.get();
    if (extra.token.empty()) extra.token = kTestToken;
    if (extra.version.empty()) extra.version = "test";
    extra.logger = home.logger;  // the lines the tests read
    auto made = Server::New(std::move(extra));
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return;
    }
    server = std::move(*made);
    if (auto started = server->Start(core::Context::Background()); !started) {
      ADD_FAILURE() << started.error().Message();
    }
  }
  ~EngineServerHome() {
    if (server) (void)server->Close();
    if (engine) (void)engine->Close();
  }

  std::string URL(const std::string& path) const { return server->URL() + path; }

  // With the test token.
  FetchResult Call(const std::string& method, const std::string& path,
                   std::optional<std::string> body = std::nullopt,
                   std::vector<std::string> headers = {}) const {
    headers.push_back("Authorization: Bearer " + token);
    if (body) headers.push_back("Content-Type: application/json");
    return Fetch({.method = method, .url = URL(path), .headers = headers, .body = body});
  }

  HeldPort held;
  engine::EngineHome home;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<Server> server;
  std::string token = kTestToken;
};

// The task id as GET /tasks/{id} shows it once it has completed or failed (a test failure after a
// minute).
inline core::Json SettledTask(const EngineServerHome& h, const std::string& id) {
  core::Json task;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        FetchResult got = h.Call("GET", "/api/v1/tasks/" + id);
        if (got.status != 200) return false;
        task = core::Json::parse(got.body);
        return task["status"] == "completed" || task["status"] == "failed";
      },
      std::chrono::seconds(60)));
  return task;
}

}  // namespace dovrik::api
