// A running API server over a real engine and store for events_ws_test.py: a private home under
// the folder given as the only argument, the server on a free loopback port, HTTP downloads
// without a proxy. Prints "<url> <token>" on one line, then reads commands from standard input
// until it closes:
//   add <url>    adds a started download and prints "added <task id>" (or "error <message>")
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "api/server.h"
#include "config/manager.h"
#include "config/token.h"
#include "core/log.h"
#include "engine/engine.h"
#include "netx/factory.h"
#include "netx/proxy.h"
#include "store/store.h"

// Builds from the bottom up: settings, store, engine, server. Each layer gets raw pointers to
// earlier ones, and locals are destroyed in reverse order, so no layer outlives what it points to.
// Exit code 2 means wrong usage, 1 a failed setup or a server that did not close well.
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
  auto settings = config::Manager::Load(
      paths, {config::WithLogger(core::Logger()), config::WithDefaultDownloadDir(root + "/dl")});
  auto token = config::RotateToken(paths);
  // Tested together, and before settings is dereferenced below.
  if (!settings || !token) {
    std::fprintf(stderr, "cannot set up the home\n");
    return 1;
  }
  config::Manager* manager = settings->get();
  (void)manager->Update([](core::Settings& s) -> core::Result<void> {
    // Together with NoSystemProxy below, this keeps the machine's own proxy out of the downloads.
    s.network.proxy.mode = "none";
    return {};
  });
  auto store = store::Store::Open(core::Context::Background(), paths.data + "/dovrik.db",
                                  {.logger = core::Logger()});
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  // Each call puts the current settings into a new constant object, so a holder keeps a steady
  // view while later updates show up in the next snapshot.
  auto snapshot = [manager] { return std::make_shared<const core::Settings>(manager->Get()); };
  core::Env env{.data_dir = paths.data, .version = "e2e"};
  env.settings = snapshot;
  env.http = netx::NewFactory(
      {.settings = snapshot, .version = "e2e", .load_system_proxy = netx::NoSystemProxy});
  auto engine = engine::Engine::New(
      {.store = store->get(), .settings = manager, .env = env, .paths = paths});
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().Message().c_str());
    return 1;
  }
  if (auto started = (*engine)->Start(core::Context::Background()); !started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 1;
  }
  auto server = api::Server::New({.manager = engine->get(),
                                  .settings = manager,
                                  .paths = paths,
                                  .token = *token,
                                  .store = store->get(),
                                  .version = "e2e"});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  if (auto started = (*server)->Start(core::Context::Background()); !started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 1;
  }
  std::printf("%s %s\n", (*server)->URL().c_str(), token->c_str());
  // Output to a pipe is fully buffered, so without the flush the script would wait for this line
  // while the server waits for commands.
  std::fflush(stdout);
  std::string line;
  // Closing standard input is the signal to stop. Lines that do not start with "add " get no
  // answer.
  while (std::getline(std::cin, line)) {
    if (line.starts_with("add ")) {
      core::AddRequest req;
      // Skips the four characters of "add "; the rest of the line is taken as the URL unchanged.
      req.url = line.substr(4);
      req.start = true;
      auto added = (*engine)->Tasks().AddTask(core::Context::Background(), req);
      if (added) {
        std::printf("added %s\n", added->id.c_str());
      } else {
        std::printf("error %s\n", added.error().Message().c_str());
      }
      std::fflush(stdout);
    }
  }
  // The server goes first because it still points to the engine. Only its result decides the exit
  // code.
  bool closed = static_cast<bool>((*server)->Close());
  (void)(*engine)->Close();
  return closed ? 0 : 1;
}
