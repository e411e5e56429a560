// The stored tasks that list benchmarks page through: 100,000 tasks (or another count) over 500
// sites, with repeating names, extensions, statuses and sizes, one in fifty archived, in one
// SQLite store per count, filled once per process. With DOVRIK_BENCH_CORPUS naming a folder the
// stores are kept there (tasks-<count>.db) and filled only by the first run that finds none.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/store.h"
#include "store/store_testing.h"

namespace dovrik::store {

constexpr int kTasks = 100'000;

// One database for every benchmark of the process, filled once.
struct Corpus {
  testing::TempDir dir;
  std::unique_ptr<Store> store;
  std::string error;

  explicit Corpus(int tasks = kTasks) {
    std::string path = dir / "dovrik.db", filled;
    if (const char* kept = std::getenv("DOVRIK_BENCH_CORPUS"); kept != nullptr && *kept != 0) {
      path = fmt::format("{}/tasks-{}.db", kept, tasks);
      filled = path + ".filled";
    }
    auto s = Store::Open(core::Context::Background(), path, {.logger = core::Logger()});
    if (!s) {
      error = s.error().Message();
      return;
    }
    store = std::move(*s);
    if (!filled.empty() && std::filesystem::exists(filled)) return;
    Fill(tasks);
    if (error.empty() && !filled.empty()) std::ofstream{filled};
  }

  void Fill(int tasks) {
    const core::Time t0 = core::Time(std::chrono::seconds(1'700'000'000));
    const char* words[] = {"report", "invoice", "movie",   "backup", "photos",
                           "setup",  "album",   "dataset", "slides", "archive"};
    const char* exts[] = {"pdf", "zip", "mkv", "tar.gz", "iso", "mp3", "csv", "docx"};
    const core::Status statuses[] = {core::Status::kCompleted, core::Status::kCompleted,
                                     core::Status::kCompleted, core::Status::kFailed,
                                     core::Status::kPaused,    core::Status::kQueued,
                                     core::Status::kActive};
    std::vector<core::Task> batch;
    for (int i = 0; i < tasks; ++i) {
      core::Task t;
      t.id = fmt::format("task{:07}", i);
      // 500 sites, each with a few subdomains.
      t.url =
          fmt::format("https://{}.site{}.example/files/{}", i % 3 == 0 ? "cdn" : "www", i % 500, i);
      t.name = fmt::format("{} {} {}.{}", words[i % 10], 2000 + i % 30, i, exts[i % 8]);
      t.queue_id = i % 4 == 0 ? "scheduled" : "main";
      t.status = statuses[i % 7];
      t.priority = i % 4;
      t.size = i % 11 == 0 ? -1 : (int64_t{i} * 7919) % (1 << 30);
      t.downloaded = t.size > 0 ? t.size / (1 + i % 5) : 0;
      t.tags = {words[(i * 7) % 10]};
      // Removed from the list but kept in the history: one in fifty.
      t.archived = i % 50 == 7;
      t.created_at = t0 + std::chrono::seconds(i);
      t.updated_at = t0 + std::chrono::seconds((int64_t{i} * 31) % tasks);
      if (t.status == core::Status::kCompleted) {
        t.completed_at = t0 + std::chrono::seconds(i + (i * 13) % 1000);
      }
      batch.push_back(std::move(t));
      if (batch.size() == 1000) {
        if (auto r = store->Tasks().SaveTasks(core::Context::Background(), batch); !r) {
          error = r.error().Message();
          return;
        }
        batch.clear();
      }
    }
  }
};

inline Corpus& Shared(int tasks = kTasks) {
  // The stores close at exit and use the clock's timers then: those must go after the stores, so
  // they are made before the map.
  [[maybe_unused]] static core::TimerService& timers = core::SystemClock().Timers();
  static std::map<int, std::unique_ptr<Corpus>> corpora;
  auto& c = corpora[tasks];
  if (!c) c = std::make_unique<Corpus>(tasks);
  return *c;
}

}  // namespace dovrik::store
