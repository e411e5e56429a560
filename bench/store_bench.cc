// The task store's hot paths: batches of task saves with sealed secrets while a reader lists
// tasks, log appends, and the duplicate key of a link. A batch of 1,000 saves is meant to take
// under 50 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "store/store_testing.h"
#include "store/normalize.h"
#include "store/store.h"

namespace dovrik::store {
namespace {

std::unique_ptr<Store> OpenBench(const testing::TempDir& dir) {
  auto s =
      Store::Open(core::Context::Background(), dir / "dovrik.db",
                  {.cipher = std::make_shared<testing::TestCipher>(3), .logger = core::Logger()});
  return s ? std::move(*s) : nullptr;
}

void BM_SaveTasks(benchmark::State& state) {
  testing::TempDir dir;
  auto s = OpenBench(dir);
  std::vector<core::Task> tasks(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto& t = tasks[i];
    t.id = fmt::format("task-{}", i);
    t.url = fmt::format("https://downloads.example.com/files/archive-{}.tar.gz", i);
    t.name = fmt::format("archive-{}.tar.gz", i);
    t.queue_id = "main";
    t.size = 1 << 30;
    t.downloaded = static_cast<int64_t>(i) << 10;
    t.secrets = std::make_shared<core::TaskSecrets>();
    t.secrets->cookies = fmt::format("session=abc{}", i);
  }
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop) {
      (void)s->Read(core::Context::Background(), [](Tx& tx) -> core::Result<void> {
        auto st = tx.Prepare("SELECT id, data FROM tasks ORDER BY created_at DESC LIMIT 200");
        if (!st) return core::Fail(st.error());
        while (st->Step().value_or(false)) benchmark::DoNotOptimize(st->Text(1));
        return {};
      });
    }
  });
  for (auto _ : state) {
    auto r = s->Tasks().SaveTasks(core::Context::Background(), tasks);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  stop = true;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveTasks)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_AppendLogs(benchmark::State& state) {
  testing::TempDir dir;
  auto s = OpenBench(dir);
  std::vector<core::LogEntry> lines(100);
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i] = {.level = "info",
                .message = "GET https://example.com/file?token=abc returned 206",
                .task_id = fmt::format("t{}", i % 4),
                .attrs = {{"status", "206"}, {"host", "example.com"}}};
  }
  for (auto _ : state) {
    auto r = s->Logs().AppendLogs(core::Context::Background(), lines);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_AppendLogs)->Unit(benchmark::kMicrosecond);

void BM_NormalizeURL(benchmark::State& state) {
  const std::string links[] = {
      "HTTPS://User:pw@Downloads.Example.COM:443/path/File.ZIP?utm_source=x&id=42&fbclid=y#top",
      "magnet:?xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK&dn=name&tr=udp://tracker",
      "http://bücher.example/katalog?q=1"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(NormalizeURL(links[i++ % 3]));
}
BENCHMARK(BM_NormalizeURL);

}  // namespace
}  // namespace dovrik::store
