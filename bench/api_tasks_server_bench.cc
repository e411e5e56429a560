// A running API server over a real engine and store for bench/api_bench.sh: a private home whose
// store holds the given number of tasks (10,000 by default) spread over every status (some
// finished ones archived), the queue main stopped so none of them runs, and the server on a free
// loopback port. Prints "<url> <token>" on one line, then serves until its standard input closes.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"
#include "api_serve_until_closed.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"

int main(int argc, char** argv) {
  using namespace dovrik;
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [task count]\n", argv[0]);
    return 2;
  }
  long count = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 10'000;
  engine::EngineHome home;
  home.OpenStore();
  home.StopMainQueue();

  constexpr std::array<core::Status, 9> kStatuses = {
      core::Status::kQueued,  core::Status::kScheduled, core::Status::kWaiting,
      core::Status::kActive,  core::Status::kPaused,    core::Status::kProcessing,
      core::Status::kSeeding, core::Status::kCompleted, core::Status::kFailed};
  std::vector<core::Task> tasks;
  tasks.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    core::Task t;
    t.id = core::NewTaskID();
    t.kind = core::Kind::kHTTP;
    t.url = fmt::format("https://downloads.example.com/files/{}/archive-{}.tar.gz", i % 97, i);
    t.name = fmt::format("archive-{}.tar.gz", i);
    t.dir = "/srv/downloads";
    t.size = 1'048'576 + i;
    t.status = kStatuses[static_cast<size_t>(i) % kStatuses.size()];
    t.queue_id = "main";
    t.created_at = core::Time(std::chrono::seconds(1'800'000'000 + i));
    t.updated_at = t.created_at;
    if (t.status == core::Status::kCompleted) {
      t.completed_at = t.created_at;
      t.downloaded = t.size;
      // Some removed from the list and kept in the history, which the list leaves out.
      t.archived = i % 5 == 0;
    }
    tasks.push_back(std::move(t));
  }
  if (auto saved = home.store->Tasks().SaveTasks(core::Context::Background(), tasks); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().Message().c_str());
    return 1;
  }
  auto engine = home.NewEngine({.clock = &core::SystemClock()});
  if (auto started = engine->Start(core::Context::Background()); !started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 1;
  }
  std::string token(64, 'b');
  auto server = api::Server::New({.manager = engine.get(),
                                  .settings = home.settings.get(),
                                  .paths = home.paths,
                                  .token = token,
                                  .store = home.store.get(),
                                  .version = "bench"});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  int status = bench::ServeUntilStdinCloses(**server, token);
  return engine->Close() ? status : 1;
}
