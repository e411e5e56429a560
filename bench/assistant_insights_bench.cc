// The insights report at its full inputs (2,000 completed tasks, 1,000 network errors in a real
// SQLite store behind a real engine) beside the store reads it makes, in the same run. The
// analysis is meant to add at most 20 % to the reads: the counter "analysis" is the report's time
// over the reads' time, minus one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "assistant/insights_testing.h"
#include "assistant/service.h"
#include "engine/engine_testing.h"

namespace dovrik::assistant {
namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
  Fixture() {
    home.OpenStore();
    (void)home.store->Tasks().SaveTasks(engine::Bg(), testing::HistoryTasks());
    for (const auto& r : testing::HistoryErrors()) {
      (void)home.store->Stats().AddNetworkError(engine::Bg(), r);
    }
    home.StopMainQueue();
    e = home.NewEngine();
    (void)e->Start(engine::Bg());
    engine::EngineTesting::Override(*e, [](core::Settings& s) { s = testing::HistorySettings(); });
    svc = Service::New({.manager = e.get()}).value();
  }
  ~Fixture() {
    (void)svc->Close();
    (void)e->Close();
  }

  // What Insights reads, and nothing else.
  void Reads() {
    auto page = e->Tasks().ListTasks({.statuses = {core::Status::kCompleted},
                                      .sort = "completedAt",
                                      .order = "desc",
                                      .limit = kInsightsTasks});
    auto errors = e->Status().NetworkErrors(kInsightsErrors);
    benchmark::DoNotOptimize(page);
    benchmark::DoNotOptimize(errors);
    benchmark::DoNotOptimize(e->Status().Stats());
  }

  engine::EngineHome home;
  std::unique_ptr<engine::Engine> e;
  std::shared_ptr<Service> svc;
};

Fixture& Shared() {
  static auto* f = new Fixture();
  return *f;
}

void BM_InsightsBesideItsReads(benchmark::State& state) {
  Fixture& f = Shared();
  Clock::duration reads{}, report{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    f.Reads();
    auto t1 = Clock::now();
    auto got = f.svc->Insights(engine::Bg(), "en");
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(got);
    reads += t1 - t0;
    report += t2 - t1;
  }
  using ms = std::chrono::duration<double, std::milli>;
  const double n = static_cast<double>(state.iterations());
  state.counters["reads_ms"] = ms(reads).count() / n;
  state.counters["insights_ms"] = ms(report).count() / n;
  state.counters["analysis"] = ms(report).count() / ms(reads).count() - 1.0;
}
BENCHMARK(BM_InsightsBesideItsReads)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_InsightsAnalysisAlone(benchmark::State& state) {
  Fixture& f = Shared();
  auto page = f.e->Tasks().ListTasks({.statuses = {core::Status::kCompleted},
                                      .sort = "completedAt",
                                      .order = "desc",
                                      .limit = kInsightsTasks});
  auto errors = f.e->Status().NetworkErrors(kInsightsErrors);
  const core::Settings settings = testing::HistorySettings();
  const core::GlobalStats stats = f.e->Status().Stats();
  for (auto _ : state) {
    benchmark::DoNotOptimize(BuildInsights(settings, page->tasks, *errors, stats, "", "en"));
  }
}
BENCHMARK(BM_InsightsAnalysisAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovrik::assistant
