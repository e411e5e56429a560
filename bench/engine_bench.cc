// The engine's hot paths: publishing events while one subscriber has stopped reading and 63 keep
// up (the stalled one must be cut off, never waited for), and writing 1,000 dirty task records in
// one batch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "engine/engine_testing.h"

namespace dovrik::engine {
namespace {

void BM_PublishOneStalledSubscriber(benchmark::State& state) {
  EngineHome home;
  auto e = home.NewEngine();
  core::EventBus& bus = e->Events();
  auto stalled = bus.Subscribe(256);  // never read
  std::vector<core::Subscription> fast;
  std::vector<std::thread> readers;
  std::atomic<int64_t> received{0};
  for (int i = 0; i < 63; ++i) {
    fast.push_back(bus.Subscribe(4096));
    readers.emplace_back([q = fast.back().events, &received] {
      while (q->Receive(core::Context::Background())) received.fetch_add(1);
    });
  }
  for (auto _ : state) {
    core::Event ev;
    ev.type = core::kEventTaskProgress;
    ev.task_id = "task";
    bus.Publish(std::move(ev));
  }
  for (auto& s : fast) s.cancel();
  for (auto& r : readers) r.join();
  stalled.cancel();
  state.SetItemsProcessed(state.iterations());
  state.counters["delivered"] = static_cast<double>(received.load());
}
BENCHMARK(BM_PublishOneStalledSubscriber)->UseRealTime();

void BM_PersistBatch(benchmark::State& state) {
  EngineHome home;
  auto e = home.NewEngine();
  std::vector<std::shared_ptr<Entry>> entries;
  for (int i = 0; i < state.range(0); ++i) {
    core::Task t;
    t.id = fmt::format("task-{:06}", i);
    t.url = fmt::format("https://downloads.example.com/files/archive-{}.tar.gz", i);
    t.name = fmt::format("archive-{}.tar.gz", i);
    t.queue_id = "main";
    t.size = 1 << 30;
    entries.push_back(EngineTesting::AddLive(*e, std::move(t)));
  }
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (auto& en : entries) {
      EngineTesting::Change(*e, *en, [&](core::Task& t) { t.downloaded = round; });
    }
    state.ResumeTiming();
    if (!EngineTesting::Flush(*e)) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PersistBatch)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovrik::engine
