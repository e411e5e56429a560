// The sentence grammars on sentences of the longest accepted length (500 characters) in English and
// French, beside the task page that a search then lists: 100 of 100,000 stored tasks by creation
// time. A parse is meant to take under a tenth of that page at the median and at most 1 ms at the
// 99th percentile, and the first call, which builds every table and pattern, at most 50 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "assistant/query.h"
#include "assistant/rule.h"
#include "core/settings.h"
#include "task_corpus.h"

namespace dovrik::assistant {
namespace {

using Clock = std::chrono::steady_clock;

// core followed by filler words that no step takes, cut to 500 characters at a word end.
std::string Long(std::string core, const std::string& filler) {
  while (core.size() < 700) core += " " + filler;
  size_t count = 0, last_space = 0;
  for (size_t i = 0; i < core.size() && count < 500; ++count) {
    if (core[i] == ' ') last_space = i;
    ++i;
    while (i < core.size() && (static_cast<unsigned char>(core[i]) & 0xC0) == 0x80) ++i;
  }
  return core.substr(0, last_space);
}

// The sentences: English and French searches, then English and French rules.
const std::vector<std::string> kLong = [] {
  const char* en_filler = "quarterly backup holiday summer";
  const char* fr_filler = "sauvegarde trimestrielle vacances hiver";
  const std::pair<const char*, const char*> cores[] = {
      {"show me the failed videos and music from youtube.com or github larger than 1 GB and "
       "smaller than 2 GB added last week in mp4 mkv or .iso with errors in my favorites "
       "\"annual report\"",
       en_filler},
      {"les 10 plus gros fichiers zip en pause de github.com depuis le 3 mars d'environ 700 mo "
       "avec des erreurs dans l'historique « rapport annuel »",
       fr_filler},
      {"put pdf and epub files from github.com or gitlab.com larger than 1 MB over ftp with high "
       "priority limited to 2 MB/s with 8 connections tagged Papers into Documents/Papers",
       en_filler},
      {"mets les iso de debian.org de plus de 1 go en priorité haute limitée à 2 mo/s avec 4 "
       "connexions étiquette Linux dans ~/ISO",
       fr_filler},
  };
  std::vector<std::string> out;
  for (const auto& [core, filler] : cores) out.push_back(Long(core, filler));
  return out;
}();
const std::string& kQueryEN = kLong[0];
const std::string& kQueryFR = kLong[1];
const std::string& kRuleEN = kLong[2];
const std::string& kRuleFR = kLong[3];

const ZonedTime kNow = LocalTime(core::Time(std::chrono::seconds(1'773'846'000)));
const std::vector<core::Category> kCategories = core::DefaultCategories();
const core::Settings kSettings = core::DefaultSettings("/home/bench/Downloads");
core::Result<std::string> BenchHome() { return std::string("/home/bench"); }

// The first calls build every table and every pattern; timed before any benchmark runs.
const double kBuildMs = [] {
  auto start = Clock::now();
  (void)ParseQuery(kQueryEN, "en", kNow, kCategories);
  (void)RuleFromText(kRuleEN, "en", kSettings, nullptr, BenchHome);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}();

// Times every call and reports the median and the 99th percentile in microseconds.
template <class Call>
void Timed(benchmark::State& state, Call call) {
  std::vector<double> us;
  for (auto _ : state) {
    auto start = Clock::now();
    call();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["build_ms"] = kBuildMs;
}

void BM_ParseQuery(benchmark::State& state, const std::string* sentence, const char* lang) {
  Timed(state, [&] {
    auto got = ParseQuery(*sentence, lang, kNow, kCategories);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  });
}
BENCHMARK_CAPTURE(BM_ParseQuery, en, &kQueryEN, "en")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseQuery, fr, &kQueryFR, "fr")->Unit(benchmark::kMicrosecond);

void BM_RuleFromText(benchmark::State& state, const std::string* sentence, const char* lang) {
  Timed(state, [&] {
    auto got = RuleFromText(*sentence, lang, kSettings, nullptr, BenchHome);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  });
}
BENCHMARK_CAPTURE(BM_RuleFromText, en, &kRuleEN, "en")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RuleFromText, fr, &kRuleFR, "fr")->Unit(benchmark::kMicrosecond);

// The page a search lists: the reference the grammar is measured against.
void BM_ListTasksPage(benchmark::State& state) {
  auto& c = store::Shared();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const core::TaskFilter filter{.sort = "createdAt", .limit = 100};
  Timed(state, [&] {
    auto page = c.store->Tasks().ListTasks(core::Context::Background(), filter);
    if (!page) state.SkipWithError(page.error().Message().c_str());
    benchmark::DoNotOptimize(page);
  });
}
BENCHMARK(BM_ListTasksPage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dovrik::assistant
