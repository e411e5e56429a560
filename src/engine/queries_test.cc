/*
 * Checks the engine's read calls for tasks, lists and logs against a store that is filled before
 * the engine starts. Each test opens the store, saves rows made by Stored, starts an engine,
 * queries it through its public calls and closes it. The testing hook reaches live entries and
 * writes log lines, so the answers can be compared with state that the saved rows do not contain.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;

// The URL carries a password and the task has one segment, so a test can see whether an answer
// drops them. An eta of -1 stands for no estimate.
core::Task Stored(std::string id, int64_t created_s,
                  core::Status status = core::Status::kCompleted) {
  core::Task t;
  t.id = std::move(id);
  t.url = "https://user:pw@127.0.0.1/" + t.id;
  t.queue_id = "main";
  t.status = status;
  t.eta = -1;
  t.created_at = core::Time(std::chrono::seconds(created_s));
  t.segments = {core::Segment{.index = 0, .end = 10}};
  return t;
}

TEST(TaskQueries, LiveOverStoredAndPublicCopies) {
  EngineHome home;
  home.OpenStore();
  ASSERT_TRUE(home.store->Tasks().SaveTasks(
      core::Context::Background(),
      std::vector<core::Task>{Stored("done", 100), Stored("run", 200, core::Status::kPaused)}));
  auto e = home.NewEngine();
  ASSERT_TRUE(e->Start(core::Context::Background()));
  auto entry = T::Live(*e, "run");
  ASSERT_NE(entry, nullptr);
  // The saved row has no name, so reading this one back shows that answers follow the live entry.
  T::Change(*e, *entry, [](core::Task& t) { t.name = "live name"; });

  auto live = e->Tasks().GetTask("run");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->name, "live name");
  EXPECT_EQ(live->segments.size(), 1u);  // only the single-task answer keeps them
  auto done = e->Tasks().GetTask("done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->url.find(":pw@"), std::string::npos);
  auto missing = e->Tasks().GetTask("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), core::ErrTaskNotFound));

  auto page = e->Tasks().ListTasks({});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->tasks.size(), 2u);
  for (const auto& t : page->tasks) {
    EXPECT_TRUE(t.segments.empty());
    EXPECT_EQ(t.secrets, nullptr);
    EXPECT_EQ(t.url.find(":pw@"), std::string::npos);
    if (t.id == "run") {
      EXPECT_EQ(t.name, "live name");
    }
  }
  // An unknown sort key is refused, with an error naming the field, rather than replaced by a
  // default order.
  auto bad = e->Tasks().ListTasks({.sort = "color"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(core::As<core::ValidationError>(bad.error())->field, "sort");
  ASSERT_TRUE(e->Close());
}

TEST(TaskQueries, EtaAndSpeedAreSortedAndPagedHere) {
  EngineHome home;
  home.OpenStore();
  // Task c keeps eta -1 while a has 30 and b and d share 10. Descending gives c, a, then d before
  // b, because d was created at 4 and b at 2. Skipping one and taking two of that order leaves a
  // and d.
  std::vector<core::Task> tasks = {Stored("a", 1), Stored("b", 2), Stored("c", 3), Stored("d", 4)};
  tasks[0].eta = 30;
  tasks[1].eta = 10;
  tasks[3].eta = 10;
  ASSERT_TRUE(home.store->Tasks().SaveTasks(core::Context::Background(),
                                            tasks));  // completed: read from the store, eta kept
  auto e = home.NewEngine();
  ASSERT_TRUE(e->Start(core::Context::Background()));
  auto ids = [](const core::TaskPage& p) {
    std::vector<std::string> out;
    for (const auto& t : p.tasks) out.push_back(t.id);
    return out;
  };
  struct Row {
    const char* name;
    core::TaskFilter filter;
    std::vector<std::string> want;
  } rows[] = {
      // No estimate counts as the largest ETA; equal keys come newest first.
      {"eta descending", {.sort = "eta"}, {"c", "a", "d", "b"}},
      {"eta ascending", {.sort = "eta", .order = "asc"}, {"d", "b", "a", "c"}},
      {"eta paged", {.sort = "eta", .offset = 1, .limit = 2}, {"a", "d"}},
      {"speed past the end", {.sort = "speed", .offset = 10}, {}},
      {"speed equal keys", {.sort = "speed"}, {"d", "c", "b", "a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto page = e->Tasks().ListTasks(row.filter);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(ids(*page), row.want);
    // The total counts matches before paging, so it is 4 even for the row whose offset of 10
    // returns no tasks.
    EXPECT_EQ(page->total, 4);
  }
  ASSERT_TRUE(e->Close());
}

TEST(TaskQueries, TaskLogSyncsAndBoundsTheLines) {
  EngineHome home;
  home.OpenStore();
  ASSERT_TRUE(home.store->Tasks().SaveTask(core::Context::Background(),
                                           Stored("t", 1, core::Status::kPaused)));
  ASSERT_TRUE(home.store->Tasks().SaveTask(core::Context::Background(), Stored("old", 1)));
  auto e = home.NewEngine();
  ASSERT_TRUE(e->Start(core::Context::Background()));
  for (int i = 0; i < 1200; ++i) T::TaskLog(*e, "t", "info", "line " + std::to_string(i));
  auto all = e->Contents().TaskLog("t", 5000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->back().message, "line 1199");
  // A limit of 0 selects a default of 200 lines, not an empty answer.
  EXPECT_EQ(e->Contents().TaskLog("t", 0)->size(), 200u);
  T::TaskLog(*e, "old", "info", "after completion");
  auto old = e->Contents().TaskLog("old", 10);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->size(), 1u);
  auto missing = e->Contents().TaskLog("nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "task not found: nope");
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace dovrik::engine
