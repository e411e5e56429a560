#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/id.h"
#include "core/json.h"
#include "store/fixture_testing.h"

namespace dovrik::store {
namespace {

using testing::kT0;
using testing::MakeTask;
using testing::StoreFixture;
using namespace std::chrono_literals;

TEST(Trash, AddFillsIdTimeAndLowerCaseHashAndRefusesReuse) {
  StoreFixture f;
  TrashItem item{.task_id = "t1",
                 .name = "a.zip",
                 .original_path = "/dl/a.zip",
                 .trash_path = "/trash/x",
                 .size = 5,
                 .sha256 = "ABCDEF"};
  auto added = f.s->Files().AddTrash(core::Context::Background(), item);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(core::IsNewIDForm(added->id)) << added->id;
  EXPECT_EQ(added->deleted_at, f.clock.Now());
  EXPECT_EQ(added->sha256, "abcdef");
  auto got = f.s->Files().GetTrash(core::Context::Background(), added->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(core::ToJson(*got), core::ToJson(*added));

  auto again = f.s->Files().AddTrash(core::Context::Background(), *added);
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), core::ErrDuplicate));
  EXPECT_EQ(again.error().Message(), "duplicate: trash item " + added->id);
}

TEST(Trash, RefusesBlankPathsOriginalFirst) {
  StoreFixture f;
  struct Row {
    const char* name;
    TrashItem item;
    const char* message;
  };
  const Row rows[] = {
      {"both blank",
       {.original_path = " ", .trash_path = ""},
       "originalPath: original path is required"},
      {"trash blank",
       {.original_path = "/a", .trash_path = "\t"},
       "trashPath: trash path is required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = f.s->Files().AddTrash(core::Context::Background(), row.item);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), row.message);
  }
}

TEST(Trash, ListNewestFirstAndDelete) {
  StoreFixture f;
  for (auto [id, at] : {std::pair{"a", kT0}, {"c", kT0}, {"b", kT0}, {"old", kT0 - 1h}}) {
    ASSERT_TRUE(f.s->Files().AddTrash(
        core::Context::Background(),
        {.id = id, .original_path = "/o", .trash_path = "/t", .deleted_at = at}));
  }
  auto list = f.s->Files().ListTrash(core::Context::Background());
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a", "old"}));

  for (auto op : {"get", "delete"}) {
    SCOPED_TRACE(op);
    core::Error err = std::string_view(op) == "get"
                          ? f.s->Files().GetTrash(core::Context::Background(), "nope").error()
                          : f.s->Files().DeleteTrash(core::Context::Background(), "nope").error();
    EXPECT_TRUE(core::Is(err, core::ErrNotFound));
    EXPECT_EQ(err.Message(), "trash item nope: not found");
  }
  ASSERT_TRUE(f.s->Files().DeleteTrash(core::Context::Background(), "b"));
  EXPECT_TRUE(
      core::Is(f.s->Files().GetTrash(core::Context::Background(), "b").error(), core::ErrNotFound));
  EXPECT_EQ(f.s->Files().ListTrash(core::Context::Background())->size(), 3u);
}

// A completed task with a content hash, finished at kT0 + seconds.
core::Task Done(std::string id, std::string hash, int seconds, std::string path = "") {
  auto t = MakeTask(std::move(id));
  t.status = core::Status::kCompleted;
  t.sha256 = std::move(hash);
  t.path = std::move(path);
  t.size = seconds;
  t.created_at = kT0 + std::chrono::seconds(seconds);
  t.completed_at = kT0 + std::chrono::seconds(seconds);
  return t;
}

TEST(DuplicateSets, CompletedTasksSharingAHash) {
  StoreFixture f;
  std::vector<core::Task> tasks = {Done("a1", "AAA", 10, "/dl/a1"), Done("a2", "aaa", 30),
                                   Done("b1", "bbb", 20, "/dl/b1"), Done("b2", "bbb", 25, "/dl/b2"),
                                   Done("lone", "ccc", 40),         Done("nohash", "", 50),
                                   Done("nohash2", "", 51)};
  auto failed = Done("a3", "aaa", 60);
  failed.status = core::Status::kFailed;
  tasks.push_back(failed);
  // No completion time: judged by its update time, which makes its set the newest.
  auto late = Done("d1", "ddd", 1);
  late.completed_at.reset();
  late.updated_at = kT0 + 100s;
  tasks.push_back(late);
  tasks.push_back(Done("d2", "ddd", 2));
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));

  auto sets = f.s->Files().DuplicateSets(core::Context::Background(), 0);
  ASSERT_TRUE(sets);
  ASSERT_EQ(sets->size(), 3u);
  EXPECT_EQ((*sets)[0].sha256, "ddd");
  EXPECT_EQ((*sets)[1].sha256, "aaa");
  EXPECT_EQ((*sets)[1].tasks, (std::vector<core::TaskID>{"a2", "a1"}));
  EXPECT_EQ((*sets)[1].paths, (std::vector<std::string>{"", "/dl/a1"}));
  EXPECT_EQ((*sets)[1].size, 30);  // of the newest task
  EXPECT_EQ((*sets)[2].tasks, (std::vector<core::TaskID>{"b2", "b1"}));
  EXPECT_EQ((*sets)[2].paths, (std::vector<std::string>{"/dl/b2", "/dl/b1"}));

  auto one = f.s->Files().DuplicateSets(core::Context::Background(), 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().sha256, "ddd");
}

TEST(DuplicateSets, CapsSetsAndTasksPerSet) {
  StoreFixture f;
  std::vector<core::Task> tasks;
  for (int i = 0; i < 150; ++i) tasks.push_back(Done(fmt::format("big{:03}", i), "big", i));
  for (int i = 0; i < 1001; ++i) {
    auto hash = fmt::format("h{:04}", i);
    tasks.push_back(Done(hash + "-a", hash, 1000 + i));
    tasks.push_back(Done(hash + "-b", hash, 1000 + i));
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));
  for (int limit : {0, 5000, -1}) {
    SCOPED_TRACE(limit);
    auto sets = f.s->Files().DuplicateSets(core::Context::Background(), limit);
    ASSERT_TRUE(sets);
    ASSERT_EQ(sets->size(), 1000u);
    EXPECT_EQ(sets->front().sha256, "h1000");  // the most recent completion first
    EXPECT_EQ(sets->back().sha256, "h0001");   // h0000 and big fall beyond the cap
  }
  tasks.clear();
  for (int i = 0; i < 1001; ++i) tasks.push_back(Done(fmt::format("h{:04}-a", i), "", 0));
  ASSERT_TRUE(
      f.s->Tasks().SaveTasks(core::Context::Background(), tasks));  // only the big set is left
  auto big = f.s->Files().DuplicateSets(core::Context::Background(), 10);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), 1u);
  ASSERT_EQ(big->front().tasks.size(), 100u);
  EXPECT_EQ(big->front().tasks.front(), "big149");
  EXPECT_EQ(big->front().tasks.back(), "big050");
  EXPECT_EQ(big->front().paths.size(), 100u);
}

TEST(TaskDirs, DistinctSortedWithoutEmpty) {
  StoreFixture f;
  std::vector<core::Task> tasks;
  int n = 0;
  for (auto dir : {"/b", "/a", "", "/b", "/c/d", "/a"}) {
    auto t = MakeTask(fmt::format("t{}", n++));
    t.dir = dir;
    tasks.push_back(t);
  }
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));
  EXPECT_EQ(f.s->Files().TaskDirs(core::Context::Background(), 0).value(),
            (std::vector<std::string>{"/a", "/b", "/c/d"}));
  EXPECT_EQ(f.s->Files().TaskDirs(core::Context::Background(), 2).value(),
            (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace dovrik::store
