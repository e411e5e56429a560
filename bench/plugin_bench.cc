// The plugin line protocol: a progress line parsed, a million progress lines from the native test
// plugin beside cat moving the same bytes through a pipe, the round trip of one request, and the
// round trip while the plugin floods progress and state lines of a download whose every save takes
// 20 ms: the states go through the download's saver, or (the peer) are saved on the output reader.
// Targets: at least 200,000 lines/s on one core; a round trip's p50 at most 100 µs; under the
// flood, a round trip's p50 at most 20 ms with the saver, where saving on the reader takes seconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/thread_group.h"
#include "platform/child.h"
#include "plugin/json_node.h"
#include "plugin/process.h"
#include "plugin/state_saver.h"

namespace dovrik::plugin {
namespace {

// Sets both the line count asked of the native plugin and the number of lines cat moves, so the
// two items-per-second figures divide by the same count.
constexpr long kLines = 1'000'000;
constexpr std::string_view kLine =
    R"({"jsonrpc":"2.0","method":"progress","params":{"taskId":"t1","downloaded":123456,"total":1000000}})";

// Finds the plugin relative to the running binary: a benchmark at /b/bench/x goes up two levels to
// /b and yields /b/src/plugin/dovrik_plugin_native. It depends on Linux's /proc and on that build
// layout; read_symlink throws if the link can't be read.
std::string NativePlugin() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "src/plugin/dovrik_plugin_native").string();
}

struct Progress {
  std::string task_id;
  int64_t downloaded = 0;
  int64_t total = 0;
  template <class V>
  void Fields(V& v) {
    v("taskId", task_id);
    v("downloaded", downloaded);
    v("total", total);
  }
};
// params stays raw here because its shape depends on the method; the caller decodes its node into
// a specific type in a second step.
struct Envelope {
  std::string method;
  RawJson params;
  template <class V>
  void Fields(V& v) {
    v("method", method);
    v("params", params);
  }
};

void BM_ParseProgressLine(benchmark::State& state) {
  for (auto _ : state) {
    auto node = ReadJson(kLine);
    auto msg = Decode<Envelope>(*node);
    auto p = Decode<Progress>(*msg->params.node);
    benchmark::DoNotOptimize(p->downloaded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseProgressLine);

// Returns null when the process cannot start, so callers test it before use. The process keeps a
// pointer to threads, so the group must outlive it; callers stop the process first and then wait
// on the group.
std::shared_ptr<Process> StartNative(core::ThreadGroup& threads, long lines,
                                     std::function<void(std::string_view)> notify,
                                     long flood_every = 0) {
  ProcessOptions o;
  o.id = "bench";
  o.dir = "/";
  o.argv = {NativePlugin()};
  o.env = {"DOVRIK_PLUGIN_ID=bench", fmt::format("DOVRIK_PLUGIN_BENCH_LINES={}", lines),
           fmt::format("DOVRIK_PLUGIN_BENCH_FLOOD={}", flood_every)};
  o.threads = &threads;
  // The params are dropped: callers of this helper see only the method name.
  o.notify = [notify](std::string_view method, const RawJson&) { notify(method); };
  auto p = Process::Start(std::move(o));
  if (!p) return nullptr;
  return *p;
}

// Each iteration starts a fresh plugin and runs until its "flooded" notification arrives, so the
// process start is part of the measured time.
void BM_ProgressFlood(benchmark::State& state) {
  core::ThreadGroup threads;
  for (auto _ : state) {
    // Both are captured by reference in the plugin's callbacks, so they are declared before p and
    // the process is stopped before they go out of scope.
    std::atomic<bool> flooded{false};
    std::atomic<int64_t> seen{0};
    auto p = StartNative(threads, kLines, [&](std::string_view m) {
      if (m == "flooded") flooded = true;
    });
    if (!p) return state.SkipWithError("cannot start the native plugin");
    p->RegisterTask("t1", std::make_shared<TaskSink>(
                              TaskSink{.progress = [&](int64_t, int64_t) { seen.fetch_add(1); }}));
    while (!flooded) std::this_thread::yield();
    // The sink check and the shutdown stay outside the measured time.
    state.PauseTiming();
    if (seen.load() == 0) state.SkipWithError("no progress reached the sink");
    p->Stop(std::chrono::seconds(3));
    state.ResumeTiming();
  }
  threads.Wait();
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ProgressFlood)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class Counter final : public platform::OutputSink {
 public:
  void Write(std::string_view bytes) override { n += bytes.size(); }
  size_t n = 0;
};

void BM_CatSameBytes(benchmark::State& state) {
  std::string path = fmt::format("/tmp/dovrik-plugin-bench-{}.txt", ::getpid());
  {
    // The inner scope closes the stream, which flushes the last lines to disk before cat opens the
    // file.
    std::ofstream f(path);
    for (long i = 0; i < kLines; ++i) {
      // Doubled braces print as single ones: i = 5 ends the line with
      // "downloaded":5,"total":1000000}}.
      f << fmt::format(
          "{{\"jsonrpc\":\"2.0\",\"method\":\"progress\",\"params\":{{\"taskId\":\"t1\","
          "\"downloaded\":{},\"total\":{}}}}}\n",
          i, kLines);
    }
  }
  for (auto _ : state) {
    Counter out;
    auto child = platform::Child::Start({.argv = {"/bin/cat", path}, .out = &out});
    if (!child) return state.SkipWithError("cannot start cat");
    (void)child->Wait(core::Context::Background());
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_CatSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RoundTrip(benchmark::State& state) {
  core::ThreadGroup threads;
  auto p = StartNative(threads, 0, [](std::string_view) {});
  if (!p) return state.SkipWithError("cannot start the native plugin");
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto got = p->Call(core::Context::Background(), "ping", R"({"n":1})");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!got) state.SkipWithError("the call failed");
  }
  std::sort(us.begin(), us.end());
  // Takes the upper median: 10 sorted samples give index 5, the sixth smallest.
  if (!us.empty()) state.counters["p50_us"] = us[us.size() / 2];
  p->Stop(std::chrono::seconds(3));
  threads.Wait();
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

constexpr auto kSlowSave = std::chrono::milliseconds(20);
constexpr long kStateEvery = 16;  // one state line among 16

// A task whose every save takes kSlowSave: a store busy with other writers.
class SlowSaves final : public core::NullReporter {
 public:
  void Progress(int64_t, int64_t) override { progress.fetch_add(1); }
  // Sleeps on whichever thread calls it, so that thread can complete at most 50 saves a second.
  // The counter rises after the sleep and so counts finished saves.
  core::Result<void> SaveState(const core::Bytes&) override {
    std::this_thread::sleep_for(kSlowSave);
    saves.fetch_add(1);
    return {};
  }
  // Atomic because the benchmark thread reads the counters while the plugin's output is still
  // being handled.
  std::atomic<int64_t> progress{0};
  std::atomic<int64_t> saves{0};
};

// The last two flood the plugin's output identically and differ only in where a state line is
// saved.
enum Flood { kQuiet, kThroughSaver, kOnReader };

void BM_ReplyUnderFlood(benchmark::State& state, Flood flood) {
  core::ThreadGroup threads;
  auto report = std::make_shared<SlowSaves>();
  auto saver = std::make_shared<StateSaver>(report);
  auto p = StartNative(
      threads, 0, [](std::string_view) {}, flood == kQuiet ? 0 : kStateEvery);
  if (!p) return state.SkipWithError("cannot start the native plugin");
  std::shared_ptr<TaskSink> sink = DownloadSink(report, saver);
  if (flood == kOnReader) {
    // Replaced before the sink is registered, so every state line of this case is saved inside the
    // callback. The lambda holds its own reference to report.
    sink->state = [report](const RawJson& s) {
      std::string text = s.Text();
      (void)report->SaveState(core::Bytes(text.begin(), text.end()));
    };
  }
  // Registration comes before the wait below, which needs progress to reach the sink; timing then
  // starts with the flood already running.
  p->RegisterTask("t1", sink);
  while (flood != kQuiet && report->progress.load() == 0) std::this_thread::yield();
  std::vector<double> us;
  auto start = std::chrono::steady_clock::now();
  // Baseline for the rate: 3,000 lines before and 43,000 after 2 s give 20,000 per second.
  int64_t lines_before = report->progress.load();
  for (auto _ : state) {
    auto sent = std::chrono::steady_clock::now();
    auto got = p->Call(core::Context::Background(), "ping", R"({"n":1})");
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    if (!got) state.SkipWithError("the call failed");
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    // For 300 samples this is index 297; for 5 it is index 4, the slowest call.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.counters["progress_per_s"] = (report->progress.load() - lines_before) / seconds;
  // The sink is removed before the saver finishes, and saves is read afterwards, so saves
  // completed during Finish are included.
  p->UnregisterTask("t1", sink);
  saver->Finish();
  state.counters["saves"] = static_cast<double>(report->saves.load());
  p->Stop(std::chrono::seconds(3));
  threads.Wait();
}
BENCHMARK_CAPTURE(BM_ReplyUnderFlood, quiet, kQuiet)->UseRealTime()->Iterations(2000);
BENCHMARK_CAPTURE(BM_ReplyUnderFlood, through_saver, kThroughSaver)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(300);
// Few iterations, because a reply can wait behind many 20 ms saves; with 5 samples p50 is the
// third smallest.
BENCHMARK_CAPTURE(BM_ReplyUnderFlood, on_reader, kOnReader)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
}  // namespace dovrik::plugin
