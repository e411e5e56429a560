// The engine's hot paths: publishing events while one subscriber has stopped reading and 63 keep
// up (the stalled one must be cut off, never waited for), writing 1,000 dirty task records in one
// batch, a scheduler pass and the statistics over 100,000 live tasks, and progress reports of one
// transfer from 64 threads at once, and adding 10,000 tasks one request at a time and as one batch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/errors.h"
#include "engine/engine_testing.h"

namespace dovrik::engine {
namespace {

void BM_PublishOneStalledSubscriber(benchmark::State& state) {
  EngineHome home;
  auto e = home.NewEngine();
  core::EventBus& bus = e->Status().Events();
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

// 10,000 adds to a started engine over a real store, each its own request with a distinct URL; the
// queue is stopped so that nothing runs. Reports the store commits each add costs.
void BM_AddTask(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    EngineHome home;
    home.StopMainQueue();
    auto e = home.NewEngine();
    if (!e->Start(core::Context::Background())) state.SkipWithError("start failed");
    const uint64_t commits_before = home.store->WriteCount();
    state.ResumeTiming();
    for (int i = 0; i < state.range(0); ++i) {
      core::AddRequest r;
      r.url = fmt::format("https://downloads.example.com/files/archive-{}.tar.gz", i);
      if (!e->Tasks().AddTask(core::Context::Background(), r)) {
        state.SkipWithError("add failed");
        break;
      }
    }
    state.PauseTiming();
    state.counters["commits_per_add"] =
        static_cast<double>(home.store->WriteCount() - commits_before) /
        static_cast<double>(state.range(0));
    (void)e->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddTask)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same 10,000 downloads as one batch: 20 chunks, each with one duplicate query and one commit
// of its tasks. Reports the store commits the whole batch cost (the task-log writer's included).
void BM_AddTasks(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    EngineHome home;
    home.StopMainQueue();
    auto e = home.NewEngine();
    if (!e->Start(core::Context::Background())) state.SkipWithError("start failed");
    core::BatchAddRequest batch;
    for (int i = 0; i < state.range(0); ++i) {
      core::AddRequest r;
      r.url = fmt::format("https://downloads.example.com/files/archive-{}.tar.gz", i);
      batch.items.push_back(std::move(r));
    }
    const uint64_t commits_before = home.store->WriteCount();
    state.ResumeTiming();
    auto result = e->Tasks().AddTasks(core::Context::Background(), batch);
    state.PauseTiming();
    if (!result || result->tasks.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("batch failed");
    }
    state.counters["commits"] = static_cast<double>(home.store->WriteCount() - commits_before);
    (void)e->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddTasks)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Hands its reporter over and transfers nothing until stopped.
class IdleDownloader final : public core::Downloader {
 public:
  bool CanHandle(const core::Task&) const override { return true; }
  std::string Name() const override { return "idle"; }
  core::Result<core::ProbeResult> Probe(const core::Context&, const core::Env&,
                                        const core::ProbeRequest&) override {
    return core::Fail(core::Error::New("no probe"));
  }
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override {
    {
      std::lock_guard lock(mu);
      report = job.report;
    }
    cv.notify_all();
    ctx.Wait();
    {
      // The reporter holds the run, which holds this downloader.
      std::lock_guard lock(mu);
      report.reset();
    }
    return core::Fail(core::Error(core::NewError(core::ErrorKind::kCanceled, "", "canceled")));
  }
  std::shared_ptr<core::Reporter> WaitReport() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return report != nullptr; });
    return report;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<core::Reporter> report;
};

// A started engine with n queued tasks spread over the two built-in queues.
struct LiveEngine {
  explicit LiveEngine(int64_t n) {
    dl = std::make_shared<IdleDownloader>();
    e = home.NewEngine({.http = dl});
    if (!e->Start(core::Context::Background())) std::abort();
    core::Time created = home.clock.Now();
    for (int64_t i = 0; i < n; ++i) {
      core::Task t;
      t.id = fmt::format("task-{:07}", i);
      t.kind = core::Kind::kHTTP;
      t.url = fmt::format("https://downloads.example.com/files/archive-{}.tar.gz", i);
      t.name = fmt::format("archive-{}.tar.gz", i);
      t.dir = home.tmp.Path("dl");
      t.queue_id = i % 2 ? "main" : "scheduled";
      t.priority = static_cast<core::Priority>(i % 4);
      t.created_at = created + std::chrono::milliseconds(i % 1000);
      t.status = i % 10 == 9 ? core::Status::kPaused : core::Status::kQueued;
      EngineTesting::AddLive(*e, std::move(t));
    }
  }
  ~LiveEngine() { (void)e->Close(); }

  EngineHome home;
  std::shared_ptr<IdleDownloader> dl;
  std::unique_ptr<Engine> e;
};

void BM_SchedulePass(benchmark::State& state) {
  LiveEngine live(state.range(0));
  EngineTesting::Pass(*live.e);  // the first pass fills the slots
  for (auto _ : state) EngineTesting::Pass(*live.e);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SchedulePass)->Arg(2'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ComputeStats(benchmark::State& state) {
  LiveEngine live(state.range(0));
  EngineTesting::Pass(*live.e);
  for (auto _ : state) benchmark::DoNotOptimize(EngineTesting::ComputeStats(*live.e));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ComputeStats)->Arg(100'000)->Unit(benchmark::kMillisecond);

// One running transfer whose reporter every benchmark thread calls.
std::unique_ptr<LiveEngine> progress_engine;
std::shared_ptr<core::Reporter> progress_report;
std::atomic<int64_t> progress_bytes{0};

void BM_ReporterProgress(benchmark::State& state) {
  if (state.thread_index() == 0) {
    progress_engine = std::make_unique<LiveEngine>(1);
    EngineTesting::Pass(*progress_engine->e);
    progress_report = progress_engine->dl->WaitReport();
  }
  for (auto _ : state) {
    int64_t done = progress_bytes.fetch_add(16384) + 16384;
    progress_report->Progress(done, int64_t{1} << 40);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    progress_report.reset();
    progress_engine.reset();
  }
}
BENCHMARK(BM_ReporterProgress)->Threads(64)->UseRealTime();

}  // namespace
}  // namespace dovrik::engine
