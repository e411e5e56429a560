// A running API server for bench/api_bench.sh: a private home under the folder given as the only
// argument, the server on a free loopback port, and one extra authenticated route
// (GET /api/v1/bench/ok). Prints "<url> <token>" on one line, then serves until its standard input
// closes.
#include <cstdio>
#include <string>

#include "api/server.h"
#include "api/unused_manager_testing.h"
#include "api_serve_until_closed.h"
#include "apiutil/answer.h"
#include "config/manager.h"
#include "config/token.h"
#include "core/json.h"

namespace {

class BenchModule : public dovrik::apiutil::Module {
 public:
  void RegisterRoutes(dovrik::apiutil::Router& router) override {
    router.Handle("GET", "/api/v1/bench/ok",
                  [](dovrik::apiutil::ResponseWriter& w, dovrik::apiutil::Request&) {
                    dovrik::apiutil::WriteJSON(w, 200, dovrik::core::Json{{"ok", true}});
                  });
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace dovrik;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <home folder>\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  config::Paths paths{root + "/config", root + "/data", root + "/cache", root + "/logs"};
  if (auto made = paths.EnsureDirs(); !made) {
    std::fprintf(stderr, "%s\n", made.error().Message().c_str());
    return 1;
  }
  auto settings = config::Manager::Load(paths, {config::WithLogger(core::Logger())});
  auto token = config::RotateToken(paths);
  if (!settings || !token) {
    std::fprintf(stderr, "cannot set up the home\n");
    return 1;
  }
  api::UnusedManager manager;
  BenchModule module;
  auto server = api::Server::New({.manager = &manager,
                                  .settings = settings->get(),
                                  .paths = paths,
                                  .token = *token,
                                  .modules = {&module},
                                  .version = "bench"});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  return bench::ServeUntilStdinCloses(**server, *token);
}
