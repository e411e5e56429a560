// Identifier generation, the task record's JSON form (both sit on every add and every save), and
// parsing objects of many members.
#include <benchmark/benchmark.h>

#include "core/id.h"
#include "core/json.h"
#include "core/task.h"

namespace dovrik::core {
namespace {

void BM_NewID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewID());
}
BENCHMARK(BM_NewID)->Threads(1)->Threads(4);

Task SampleTask() {
  Task t;
  t.id = NewID();
  t.kind = Kind::kHTTP;
  t.url = "https://downloads.example.com/releases/2026/dovrik-setup-x64.exe";
  t.name = "dovrik-setup-x64.exe";
  t.dir = "/home/user/Downloads";
  t.size = 104'857'600;
  t.downloaded = 52'428'800;
  t.status = Status::kActive;
  t.queue_id = "main";
  t.tags = {"software", "windows"};
  t.options.headers = {{"Accept", "*/*"}};
  t.options.checksum = Checksum{"sha256", std::string(64, 'a')};
  for (int i = 0; i < 8; ++i) t.segments.push_back(Segment{i, i * 1000, (i + 1) * 1000, 500, true});
  t.meta = {{"engine.source", "api"}, {"organize.category", "programs"}};
  t.created_at = t.updated_at = SystemClock().Now();
  return t;
}

void BM_TaskEncode(benchmark::State& state) {
  Task t = SampleTask();
  for (auto _ : state) benchmark::DoNotOptimize(DumpJson(ToJson(t)));
}
BENCHMARK(BM_TaskEncode);

void BM_TaskDecode(benchmark::State& state) {
  std::string text = DumpJson(ToJson(SampleTask()));
  for (auto _ : state) {
    auto j = ParseJson(text);
    benchmark::DoNotOptimize(FromJson<Task>(*j));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TaskDecode);

// The store's path: one pass over the text straight into the record, without a tree.
void BM_TaskDecodeText(benchmark::State& state) {
  std::string text = DumpJson(ToJson(SampleTask()));
  for (auto _ : state) benchmark::DoNotOptimize(FromJsonText<Task>(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TaskDecodeText);

// One object of n members, as an unauthenticated login body could hold: the tree builder is
// linear in n; the library's own parser (for comparison, up to 20,000) searches on every insert.
std::string WideObject(int64_t n) {
  std::string doc = "{";
  for (int64_t i = 0; i < n; ++i) doc += fmt::format("\"k{}\":0,", i);
  doc += "\"password\":\"x\"}";
  return doc;
}
void BM_ParseWideObject(benchmark::State& state) {
  const std::string doc = WideObject(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ParseJson(doc));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ParseWideObject)->Arg(20'000)->Arg(160'000)->Unit(benchmark::kMillisecond);
void BM_LibraryParseWideObject(benchmark::State& state) {
  const std::string doc = WideObject(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(doc));
}
BENCHMARK(BM_LibraryParseWideObject)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovrik::core
