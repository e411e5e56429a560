/*
 * Tests queues and groups through a real store from StoreFixture. Tasks are saved through
 * store.Tasks(), and the counts and totals are then read back through store.Queues(), since they
 * come from the task rows. Where the stored form itself matters, QueryText and QueryInt look at
 * the database with plain SQL, past the store's own decoding. A fresh store already holds the
 * queues "main" and "scheduled", which the expected lists and row counts include. Times come from
 * the fixture's clock, which moves only when a test advances it.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "store/fixture_testing.h"

namespace dovrik::store {
namespace {

using testing::MakeTask;
using testing::QueryInt;
using testing::Raw;
using testing::StoreFixture;

// A failed query gives "<error>", which no test here expects, so it shows up as a mismatch and not
// as an empty text.
std::string QueryText(const std::string& path, std::string_view sql) {
  auto raw = Raw(path);
  auto v = raw.QueryText(sql);
  return v ? *v : "<error>";
}

// Returns the ids in ListQueues order. It uses EXPECT_TRUE with an if because gtest's ASSERT
// macros can only be used in functions that return void.
std::vector<std::string> QueueIDs(Store& s) {
  std::vector<std::string> out;
  auto qs = s.Queues().ListQueues(core::Context::Background());
  EXPECT_TRUE(qs);
  if (qs) {
    for (const auto& q : *qs) out.push_back(q.id);
  }
  return out;
}

// Saves the same id twice, then checks the stored record, the counts and the list. The final order
// is main, scheduled, dl, as the second save lowers the order of dl from 5 to 2.
TEST(Queues, SaveUpsertsAndReadsCountsFromTasks) {
  StoreFixture f;
  core::Queue q{.id = "dl", .name = "Downloads", .order = 5};
  q.counts[core::Status::kFailed] = 99;  // computed on read, never stored
  ASSERT_TRUE(f.s->Queues().SaveQueue(core::Context::Background(), q));
  EXPECT_EQ(q.created_at, core::Time{});  // the caller's record is not changed
  q.name = "Second";
  q.order = 2;
  // Gives the second save a time of its own, so that the created_at check below can tell which of
  // the two saves filled it in.
  f.clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(f.s->Queues().SaveQueue(core::Context::Background(), q));
  auto raw = Raw(f.path);
  // The two built-in queues plus "dl": the second save must update its row, not add a fourth.
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM queues"), 3);
  EXPECT_EQ(QueryText(f.path,
                      "SELECT json_extract(data, '$.counts') IS NULL FROM queues "
                      "WHERE id = 'dl'"),
            "1");

  std::vector<core::Task> tasks;
  for (auto [id, status] : {std::pair{"t1", core::Status::kActive},
                            {"t2", core::Status::kActive},
                            {"t3", core::Status::kCompleted}}) {
    auto t = MakeTask(id);
    t.queue_id = "dl";
    t.status = status;
    tasks.push_back(t);
  }
  tasks.push_back(MakeTask("in-main"));
  // Its queue "gone" has no record, so this task must appear in no count; main is expected to hold
  // just the one task "in-main".
  auto orphan = MakeTask("orphan");
  orphan.queue_id = "gone";
  tasks.push_back(orphan);
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));

  auto got = f.s->Queues().GetQueue(core::Context::Background(), "dl");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->name, "Second");
  EXPECT_EQ(got->order, 2);
  EXPECT_EQ(got->created_at, f.clock.Now());  // filled in by the second save
  EXPECT_EQ(got->counts, (std::map<core::Status, int64_t>{{core::Status::kActive, 2},
                                                          {core::Status::kCompleted, 1}}));
  auto all = f.s->Queues().ListQueues(core::Context::Background());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, "main");
  EXPECT_EQ((*all)[0].counts, (std::map<core::Status, int64_t>{{core::Status::kQueued, 1}}));
  EXPECT_TRUE((*all)[1].counts.empty());  // scheduled: no tasks, no entries
}

// The queues are saved in the reverse of the expected order, so insertion order cannot pass. A
// case-sensitive sort would fail as well, as it puts "B later" (y) before "apple" (x).
TEST(Queues, OrderThenNameIgnoringCaseThenId) {
  StoreFixture f;
  for (auto [id, name] :
       {std::pair{"z", "b later"}, {"y", "B later"}, {"x", "apple"}, {"w", "Apple"}}) {
    ASSERT_TRUE(
        f.s->Queues().SaveQueue(core::Context::Background(), {.id = id, .name = name, .order = 1}));
  }
  // main (0); then order 1: apple/Apple by id, B/b by id; scheduled also has order 1.
  EXPECT_EQ(QueueIDs(*f.s), (std::vector<std::string>{"main", "w", "x", "y", "z", "scheduled"}));
}

// White space alone counts as blank, as the " " and tab rows show. The error must name the field,
// so that a caller can tell which input was refused.
TEST(Queues, RefusesBlankIdsAndNames) {
  StoreFixture f;
  struct Row {
    const char* name;
    core::Queue q;
    const char* field;
    const char* message;
  };
  const Row rows[] = {
      {"blank id", {.id = " ", .name = "x"}, "id", "queue id is required"},
      {"blank name", {.id = "q", .name = "\t"}, "name", "queue name is required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = f.s->Queues().SaveQueue(core::Context::Background(), row.q);
    ASSERT_FALSE(r);
    auto v = core::As<core::ValidationError>(r.error());
    // Stops the test if the error is of another type, since v is dereferenced next.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->field, row.field);
    EXPECT_EQ(v->message, row.message);
  }
  auto g = f.s->Queues().SaveGroup(core::Context::Background(), {.id = "", .name = "x"});
  ASSERT_FALSE(g);
  // The message of a validation error joins the field and the text, here "id" and "group id is
  // required".
  EXPECT_EQ(g.error().Message(), "id: group id is required");
}

// Deleting a queue must keep its tasks and their updated_at. That time is compared twice, in the
// task as GetTask returns it and in the column, because the delete rewrites both the row and its
// JSON.
TEST(Queues, DeleteMovesTasksToMain) {
  StoreFixture f;
  auto t = MakeTask("t");
  t.queue_id = "scheduled";
  t.updated_at = core::Time(std::chrono::seconds(1234));
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), {t, MakeTask("other")}));
  auto before = QueryText(f.path, "SELECT updated_at FROM tasks WHERE id = 't'");

  ASSERT_TRUE(f.s->Queues().DeleteQueue(core::Context::Background(), "scheduled"));
  EXPECT_EQ(QueueIDs(*f.s), (std::vector<std::string>{"main"}));
  EXPECT_EQ(QueryText(f.path, "SELECT queue_id FROM tasks WHERE id = 't'"), "main");
  auto got = f.s->Tasks().GetTask(core::Context::Background(), "t");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->queue_id, "main");
  EXPECT_EQ(got->updated_at, t.updated_at);
  EXPECT_EQ(QueryText(f.path, "SELECT updated_at FROM tasks WHERE id = 't'"), before);
  auto main = f.s->Queues().GetQueue(core::Context::Background(), "main");
  ASSERT_TRUE(main);
  // The moved task and "other", which was in main from the start.
  EXPECT_EQ(main->counts[core::Status::kQueued], 2);
}

// Each refusal is checked by its sentinel and by its full message, which carries the id that was
// asked for. The closing list shows that the refused deletes removed nothing.
TEST(Queues, DeleteRefusals) {
  StoreFixture f;
  struct Row {
    const char* name;
    const char* id;
    const core::Error* sentinel;
    const char* message;
  };
  const Row rows[] = {
      {"the default queue", "main", &core::ErrConflict,
       "conflict: the default queue cannot be deleted"},
      // Not the default queue: only the exact id is.
      {"other case", "Main", &core::ErrQueueNotFound, "queue not found: Main"},
      {"unknown", "nope", &core::ErrQueueNotFound, "queue not found: nope"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = f.s->Queues().DeleteQueue(core::Context::Background(), row.id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), *row.sentinel));
    EXPECT_EQ(r.error().Message(), row.message);
  }
  auto get = f.s->Queues().GetQueue(core::Context::Background(), "nope");
  ASSERT_FALSE(get);
  EXPECT_TRUE(core::Is(get.error(), core::ErrQueueNotFound));
  EXPECT_EQ(QueueIDs(*f.s), (std::vector<std::string>{"main", "scheduled"}));
}

// Totals must come from the tasks and not from the caller's record, which is why g is saved with
// made-up totals.
TEST(Groups, TotalsAreComputedFromTasks) {
  StoreFixture f;
  core::Group g{.id = "g", .name = "Set", .total = 7, .completed = 7, .size = 9};
  ASSERT_TRUE(f.s->Queues().SaveGroup(core::Context::Background(), g));
  ASSERT_TRUE(
      f.s->Queues().SaveGroup(core::Context::Background(), {.id = "empty", .name = "Nothing"}));
  // The query joins total and size as text, so "00" means that both were stored as zero.
  EXPECT_EQ(QueryText(f.path,
                      "SELECT json_extract(data, '$.total') || json_extract(data, "
                      "'$.size') FROM task_groups WHERE id = 'g'"),
            "00");
  struct Seed {
    const char* id;
    int64_t size, downloaded;
    core::Status status;
  };
  // Seeding and processing both count as active, which gives 2. The sizes 0 and -1 add nothing, so
  // the size is 100 + 50 = 150, while downloaded adds up across the four tasks: 60 + 5 + 7 + 0 =
  // 72.
  const Seed seeds[] = {{"a", 100, 60, core::Status::kSeeding},
                        {"b", 0, 5, core::Status::kProcessing},
                        {"c", -1, 7, core::Status::kCompleted},
                        {"d", 50, 0, core::Status::kFailed}};
  std::vector<core::Task> tasks;
  for (const auto& sp : seeds) {
    auto t = MakeTask(sp.id);
    t.group_id = "g";
    t.size = sp.size;
    t.downloaded = sp.downloaded;
    t.status = sp.status;
    tasks.push_back(t);
  }
  // Names a group that has no record. Its size of 1000 would stand out if it were added to another
  // group.
  auto stray = MakeTask("stray");
  stray.group_id = "no-such-group";
  stray.size = 1000;
  tasks.push_back(stray);
  ASSERT_TRUE(f.s->Tasks().SaveTasks(core::Context::Background(), tasks));

  auto got = f.s->Queues().GetGroup(core::Context::Background(), "g");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->total, 4);
  EXPECT_EQ(got->completed, 1);
  EXPECT_EQ(got->active, 2);
  EXPECT_EQ(got->failed, 1);
  EXPECT_EQ(got->size, 150);  // unknown sizes add nothing
  EXPECT_EQ(got->downloaded, 72);
  EXPECT_EQ(got->created_at, f.clock.Now());

  auto all = f.s->Queues().ListGroups(core::Context::Background());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Saved at the same time: by name, so "Nothing" before "Set".
  EXPECT_EQ((*all)[0].id, "empty");
  EXPECT_EQ((*all)[0].total + (*all)[0].size + (*all)[0].downloaded, 0);
  EXPECT_EQ((*all)[1].total, 4);
}

// The newest group is saved first, so the creation time has to decide. The other two share a time
// and fall back to the name, where ignoring case puts "alpha" before "Zed"; a case-sensitive sort
// would reverse them.
TEST(Groups, OrderByCreationThenName) {
  StoreFixture f;
  auto at = [&](int s) { return core::Time(std::chrono::seconds(s)); };
  ASSERT_TRUE(f.s->Queues().SaveGroup(core::Context::Background(),
                                      {.id = "late", .name = "a", .created_at = at(20)}));
  ASSERT_TRUE(f.s->Queues().SaveGroup(core::Context::Background(),
                                      {.id = "2", .name = "Zed", .created_at = at(10)}));
  ASSERT_TRUE(f.s->Queues().SaveGroup(core::Context::Background(),
                                      {.id = "1", .name = "alpha", .created_at = at(10)}));
  auto all = f.s->Queues().ListGroups(core::Context::Background());
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& g : *all) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "late"}));
}

// Tries an unknown id first and checks that the task keeps its group, then deletes the real group
// and checks that the task survives without one.
TEST(Groups, DeleteDetachesTasks) {
  StoreFixture f;
  ASSERT_TRUE(f.s->Queues().SaveGroup(core::Context::Background(), {.id = "g", .name = "Set"}));
  auto t = MakeTask("t");
  t.group_id = "g";
  ASSERT_TRUE(f.s->Tasks().SaveTask(core::Context::Background(), t));

  auto unknown = f.s->Queues().DeleteGroup(core::Context::Background(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), core::ErrGroupNotFound));
  EXPECT_EQ(unknown.error().Message(), "group not found: nope");
  EXPECT_EQ(QueryText(f.path, "SELECT group_id FROM tasks"), "g");

  ASSERT_TRUE(f.s->Queues().DeleteGroup(core::Context::Background(), "g"));
  EXPECT_EQ(QueryText(f.path, "SELECT group_id FROM tasks"), "");
  // json_type gives NULL for a missing path, so "1" means that the key is gone from the JSON, not
  // just set to an empty text.
  EXPECT_EQ(QueryText(f.path, "SELECT json_type(data, '$.groupId') IS NULL FROM tasks"), "1");
  auto got = f.s->Tasks().GetTask(core::Context::Background(), "t");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->group_id, "");
  auto gone = f.s->Queues().GetGroup(core::Context::Background(), "g");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "group not found: g");
  auto none = f.s->Queues().ListGroups(core::Context::Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace dovrik::store
