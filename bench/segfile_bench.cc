// The segment planner under many writers: the per-chunk path of a segmented transfer (claim,
// commit) and the steals that keep every connection busy at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include "segfile/planner.h"

namespace dovrik::segfile {
namespace {

// One iteration: the threads empty a 256 MiB plan in 64 KiB claims, stealing when their segment
// ends. The threads live across iterations (two barriers per round) so thread start-up, which costs
// more than the work on a virtual machine, stays out of the figure.
void BM_PlannerClaimCommit(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int64_t kSize = int64_t{256} << 20;
  constexpr int64_t kChunk = 64 << 10;
  std::unique_ptr<Planner> plan;
  std::atomic<int64_t> claims{0};
  std::atomic<bool> quit{false};
  std::barrier start(threads + 1), finish(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (true) {
        start.arrive_and_wait();
        if (quit.load()) return;
        int64_t mine = 0;
        while (Segment* s = plan->Acquire(true)) {
          while (true) {
            auto c = s->Claim(kChunk);
            if (c.length == 0) break;
            s->Commit(c.length);
            ++mine;
          }
          plan->Release(s);
        }
        claims += mine;
        finish.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    state.PauseTiming();
    plan = std::make_unique<Planner>(kSize, 1 << 20, std::vector<Range>{});
    plan->Split(threads);
    state.ResumeTiming();
    start.arrive_and_wait();
    finish.arrive_and_wait();
    if (!plan->AllDone()) state.SkipWithError("plan not finished");
  }
  quit = true;
  start.arrive_and_wait();
  for (auto& w : workers) w.join();
  state.counters["claims/s"] =
      benchmark::Counter(static_cast<double>(claims.load()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_PlannerClaimCommit)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The reports taken while writers run: snapshots for the checkpointer and the engine's segment
// list.
void BM_PlannerSnapshot(benchmark::State& state) {
  Planner p(int64_t{1} << 30, 1 << 20, {});
  p.Split(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.Snapshot());
    benchmark::DoNotOptimize(p.CoreSegments());
  }
}
BENCHMARK(BM_PlannerSnapshot)->Arg(16)->Arg(256);

}  // namespace
}  // namespace dovrik::segfile
