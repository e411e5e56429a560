// Task lists over 100,000 and 1,000,000 stored tasks (the argument): a page of 100 by every sort
// key, a deep page, the domain and status filters, the full-text search and its substring
// fallback, each also as the task list asks for it (archived tasks left out). At 100,000 tasks
// every page is meant to take under 10 ms and every search under 20 ms, count included; at
// 1,000,000 at most three times that.
#include <optional>

#include <benchmark/benchmark.h>

#include "task_corpus.h"

namespace dovrik::store {
namespace {

void RunList(benchmark::State& state, const core::TaskFilter& filter) {
  auto& c = Shared(static_cast<int>(state.range(0)));
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  int64_t total = 0;
  for (auto _ : state) {
    auto page = c.store->Tasks().ListTasks(core::Context::Background(), filter);
    if (!page) {
      state.SkipWithError(page.error().Message().c_str());
      return;
    }
    total = page->total;
    benchmark::DoNotOptimize(page->tasks.data());
  }
  state.counters["total"] = static_cast<double>(total);
}

// Every case at both sizes, in milliseconds.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Arg(kTasks)->Arg(1'000'000);
}

void BM_ListSorted(benchmark::State& state, const char* sort) {
  RunList(state, {.sort = sort, .limit = 100});
}
BENCHMARK_CAPTURE(BM_ListSorted, CreatedAt, "createdAt")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSorted, UpdatedAt, "updatedAt")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSorted, name, "name")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSorted, CompletedAt, "completedAt")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSorted, size, "size")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSorted, progress, "progress")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSorted, status, "status")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSorted, priority, "priority")->Apply(Sizes);

// As the task list asks: archived tasks left out.
void BM_ListListed(benchmark::State& state, const char* sort) {
  RunList(state, {.archived = false, .sort = sort, .limit = 100});
}
BENCHMARK_CAPTURE(BM_ListListed, CreatedAt, "createdAt")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListListed, CompletedAt, "completedAt")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListListed, size, "size")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListListed, progress, "progress")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListListed, status, "status")->Apply(Sizes);

// A deep page, half way down: the offset is walked through the index.
void BM_ListDeepPage(benchmark::State& state, const char* sort, std::optional<bool> archived) {
  RunList(state,
          {.archived = archived, .sort = sort, .offset = state.range(0) / 2, .limit = 100});
}
BENCHMARK_CAPTURE(BM_ListDeepPage, CreatedAt, "createdAt", std::nullopt)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListDeepPage, ListedStatus, "status", false)->Apply(Sizes);

// 200 tasks (2,000 of a million) of one site and its subdomains, through the range on the reversed
// domain.
void BM_ListDomain(benchmark::State& state) {
  RunList(state, {.domain = "site42.example", .limit = 100});
}
BENCHMARK(BM_ListDomain)->Apply(Sizes);

void BM_ListStatus(benchmark::State& state) {
  RunList(state, {.statuses = {core::Status::kFailed}, .limit = 100});
}
BENCHMARK(BM_ListStatus)->Apply(Sizes);

// Word prefixes in the full-text index: one word of a tenth of the tasks, a word and a year
// (about 3,300 matches), three words (a few dozen).
void BM_ListSearch(benchmark::State& state, const char* query) {
  RunList(state, {.query = query, .limit = 100});
}
BENCHMARK_CAPTURE(BM_ListSearch, word, "movie")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSearch, WordYear, "report 2020")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSearch, rare, "invoice 2001 41")->Apply(Sizes);

void BM_ListSearchListed(benchmark::State& state, const char* query) {
  RunList(state, {.archived = false, .query = query, .limit = 100});
}
BENCHMARK_CAPTURE(BM_ListSearchListed, word, "movie")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSearchListed, rare, "invoice 2001 41")->Apply(Sizes);
// A word of every task's link before a number's first digit, as the API benchmark's search asks:
// a ninth of the tasks, none among the newest fifth.
BENCHMARK_CAPTURE(BM_ListSearchListed, phrase, "files/7")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSearchListed, substring, "title:report")->Apply(Sizes);

// The cases above repeat one search, whose matches the store keeps while no task is added or
// removed and no searched text, archived flag or creation time changes. These save one task before
// each search (outside the timing): with its tags changed, so every search reads its matches
// again, or (Saved) with only its progress changed, as while downloads run, so the matches are
// kept but every connection's page cache starts empty.
void SearchAfterSave(benchmark::State& state, const char* query, std::optional<bool> archived,
                     bool texts) {
  auto& c = Shared(static_cast<int>(state.range(0)));
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const auto bg = core::Context::Background();
  auto task = c.store->Tasks().GetTask(bg, "task0000000");
  if (!task) {
    state.SkipWithError(task.error().Message().c_str());
    return;
  }
  const auto tags = task->tags;
  const core::TaskFilter filter{.archived = archived, .query = query, .limit = 100};
  int64_t total = 0;
  bool odd = false;
  for (auto _ : state) {
    state.PauseTiming();
    odd = !odd;
    task->tags = tags;
    if (odd && texts) task->tags.push_back("changed");
    task->downloaded += odd ? 1 : -1;
    auto saved = c.store->Tasks().SaveTask(bg, *task);
    state.ResumeTiming();
    if (!saved) {
      state.SkipWithError(saved.error().Message().c_str());
      return;
    }
    auto page = c.store->Tasks().ListTasks(bg, filter);
    if (!page) {
      state.SkipWithError(page.error().Message().c_str());
      return;
    }
    total = page->total;
    benchmark::DoNotOptimize(page->tasks.data());
  }
  task->tags = tags;
  if (odd) --task->downloaded;
  (void)c.store->Tasks().SaveTask(bg, *task);
  state.counters["total"] = static_cast<double>(total);
}
void BM_ListSearchChanged(benchmark::State& state, const char* query,
                          std::optional<bool> archived) {
  SearchAfterSave(state, query, archived, true);
}
void BM_ListSearchSaved(benchmark::State& state, const char* query,
                        std::optional<bool> archived) {
  SearchAfterSave(state, query, archived, false);
}
BENCHMARK_CAPTURE(BM_ListSearchChanged, word, "movie", std::nullopt)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSearchChanged, WordYear, "report 2020", std::nullopt)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSearchChanged, rare, "invoice 2001 41", std::nullopt)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSearchChanged, ListedWord, "movie", false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSearchChanged, ListedPhrase, "files/7", false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSearchSaved, word, "movie", std::nullopt)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSearchSaved, rare, "invoice 2001 41", std::nullopt)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_ListSearchSaved, ListedPhrase, "files/7", false)->Apply(Sizes);

// Refused by FTS5 (no column "title"), then matched as a substring over the whole table.
void BM_ListSearchFallback(benchmark::State& state) {
  RunList(state, {.query = "title:report", .limit = 100});
}
BENCHMARK(BM_ListSearchFallback)->Apply(Sizes);

// Straight to the substring scan (no letter or digit).
void BM_ListSubstring(benchmark::State& state) { RunList(state, {.query = "%_", .limit = 100}); }
BENCHMARK(BM_ListSubstring)->Apply(Sizes);

}  // namespace
}  // namespace dovrik::store
