// The cost of the per-chunk limiter path: every chunk any transfer moves passes WaitN.
#include <benchmark/benchmark.h>

#include <memory>

#include "bandwidth/bucket.h"
#include "bandwidth/manager.h"
#include "bandwidth/meter.h"
#include "core/context.h"

namespace dovrik::bandwidth {
namespace {

constexpr int64_t kHuge = int64_t{1} << 60;  // a limit no benchmark reaches: no waiting

void BM_WaitNUnlimited(benchmark::State& state) {
  Bucket b(0, 0);
  const auto ctx = core::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(b.WaitN(ctx, 16'384));
}
BENCHMARK(BM_WaitNUnlimited);

// A limited bucket whose tokens always cover the request: the lock, the refill and the tags.
void BM_WaitNLimited(benchmark::State& state) {
  Bucket b(kHuge, kHuge);
  const auto ctx = core::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(b.WaitN(ctx, 16'384));
}
BENCHMARK(BM_WaitNLimited);

// Many transfers, each with its own flow, on one limited bucket.
void BM_WaitNContended(benchmark::State& state) {
  static Bucket shared(kHuge, kHuge);  // one for every run: threads reach this unsynchronised
  auto flow = shared.NewFlow(state.thread_index() % 4 + 1);
  const auto ctx = core::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(flow->WaitN(ctx, 16'384));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WaitNContended)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// A task's whole path with a global limit: own (unlimited), global (limited), two meters.
void BM_TaskLimiterWaitN(benchmark::State& state) {
  auto m = NewManager();
  m->SetOverride("bench", kHuge);
  m->global()->SetBurst(kHuge);
  auto t = m->NewTaskLimiter({.task_id = "t", .host = "example.com"});
  const auto ctx = core::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(t->WaitN(ctx, 16'384));
}
BENCHMARK(BM_TaskLimiterWaitN);

void BM_MeterAdd(benchmark::State& state) {
  static Meter meter;
  for (auto _ : state) meter.Add(16'384);
}
BENCHMARK(BM_MeterAdd)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
}  // namespace dovrik::bandwidth
