// Reading the settings copies the whole tree (every Get and every subscriber); every change is
// validated and merged as a JSON tree. A full default tree with a few rules, schedules and UI
// members stands for a configured installation.
#include <benchmark/benchmark.h>

#include "config/settings_tree.h"
#include "config/validate.h"
#include "core/settings.h"

namespace dovrik::config {
namespace {

core::Settings Sample() {
  core::Settings s = core::DefaultSettings("/home/user/Downloads");
  for (int i = 0; i < 10; ++i) {
    core::Rule r;
    r.id = "rule-" + std::to_string(i);
    r.match.domains = {"*.example.com", "mirror.example.org"};
    r.match.extensions = {"iso", "zip"};
    r.match.url_regex = "^https://[a-z]+\\.example\\.com/releases/.*\\.iso$";
    r.actions.dir = "Software/ISO";
    r.actions.post_actions = {{"extract", {{"deleteArchive", "true"}}}};
    s.organize.rules.push_back(r);
    core::Schedule sc;
    sc.id = "sched-" + std::to_string(i);
    sc.type = "cron";
    sc.cron = "TZ=Europe/Paris 0 3 * * 1-5";
    sc.action = "pauseAll";
    s.automation.schedules.push_back(sc);
  }
  s.bandwidth.per_host = {{"*.example.com", 1'000'000}, {"mirror.example.org", 500'000}};
  s.ui["downloadsTable"] = core::RawJson{R"({"columns":["name","size","speed"],"width":1.50})"};
  return s;
}

void BM_SettingsGetCopy(benchmark::State& state) {
  core::Settings s = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(CloneSettings(s));
}
BENCHMARK(BM_SettingsGetCopy)->Threads(1)->Threads(4);

void BM_ValidateAll(benchmark::State& state) {
  core::Settings s = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(ValidateAll(s));
}
BENCHMARK(BM_ValidateAll);

void BM_MergePatch(benchmark::State& state) {
  std::string target = DumpJsonTree(*ToTree(Sample()));
  std::string patch = R"({"downloads":{"maxActive":6},"ui":{"theme":{"accent":"#336699"}}})";
  for (auto _ : state) benchmark::DoNotOptimize(MergePatch(target, patch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * target.size()));
}
BENCHMARK(BM_MergePatch);

}  // namespace
}  // namespace dovrik::config
