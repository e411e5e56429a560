/*
 * Tests resume states, key-value records and counters through the store's public calls. The tests
 * build their own StoreFixture, so no rows carry over from one to the next. Where the public calls
 * could hide a leftover or doubled row, the table is counted directly with SQL. The counter tests
 * also rely on counters being ordinary key-value records, which lets them plant damaged values
 * with SetKV.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "store/fixture_testing.h"

namespace dovrik::store {
namespace {

using testing::MakeTask;
using testing::QueryInt;
using testing::Raw;
using testing::StoreFixture;

core::Bytes B(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

// For any other kind of error it returns a text that equals no field name, so the comparison fails
// with a readable message instead of reading an empty optional.
std::string FieldOf(const core::Error& err) {
  auto v = core::As<core::ValidationError>(err);
  return v ? v->field : "<not a validation error>";
}

TEST(ResumeState, LimitIsInclusive) {
  StoreFixture f;
  ASSERT_TRUE(f.s->Tasks().SaveTask(core::Context::Background(), MakeTask("t")));
  core::Bytes big(kMaxStateBytes, 0x5a);
  ASSERT_TRUE(f.s->Values().SaveState(core::Context::Background(), "t", big));
  auto got = f.s->Values().LoadState(core::Context::Background(), "t");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), kMaxStateBytes);

  // One byte past the limit, on a buffer that was accepted just before, so the size alone causes
  // the refusal.
  big.push_back(1);
  auto r = f.s->Values().SaveState(core::Context::Background(), "t", big);
  ASSERT_FALSE(r);
  EXPECT_EQ(FieldOf(r.error()), "state");
  EXPECT_EQ(r.error().Message(), "state: resume state larger than 16777216 bytes");
}

TEST(ResumeState, SaveLoadDeleteAndFollowTheTask) {
  StoreFixture f;
  // No task "ghost" was ever saved, so the foreign key refuses the row.
  auto missing = f.s->Values().SaveState(core::Context::Background(), "ghost", B("x"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), core::ErrTaskNotFound));
  auto raw = Raw(f.path);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM task_state"), 0);

  ASSERT_TRUE(f.s->Tasks().SaveTask(core::Context::Background(), MakeTask("t")));
  // A known task without a state: the call succeeds and the optional is empty.
  auto none = f.s->Values().LoadState(core::Context::Background(), "t");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(f.s->Values().SaveState(core::Context::Background(), "t", {}));
  auto empty = f.s->Values().LoadState(core::Context::Background(), "t");
  ASSERT_TRUE(empty && *empty);  // present, zero bytes
  EXPECT_TRUE((*empty)->empty());

  ASSERT_TRUE(f.s->Values().SaveState(core::Context::Background(), "t", B("first")));
  ASSERT_TRUE(f.s->Values().SaveState(core::Context::Background(), "t", B("second")));
  // The second save must replace the first. Two rows for one task would show here even if
  // LoadState returned the right one.
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM task_state"), 1);
  EXPECT_EQ(f.s->Values().LoadState(core::Context::Background(), "t")->value(), B("second"));

  ASSERT_TRUE(f.s->Values().DeleteState(core::Context::Background(), "t"));
  EXPECT_FALSE(f.s->Values().LoadState(core::Context::Background(), "t")->has_value());
  ASSERT_TRUE(f.s->Values().DeleteState(core::Context::Background(),
                                        "t"));  // nothing to delete is no error

  // Saved again because the state was deleted above; otherwise the count of 0 after DeleteTask
  // would prove nothing about the cascade.
  ASSERT_TRUE(f.s->Values().SaveState(core::Context::Background(), "t", B("again")));
  ASSERT_TRUE(f.s->Tasks().DeleteTask(core::Context::Background(), "t"));
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM task_state"), 0);
}

// The last argument of SaveTasks lists the tasks whose states are dropped along with the save. The
// cases run in order and build on each other: a refused batch, a save that drops one state, then a
// call with no tasks.
TEST(ResumeState, DroppedOnlyWithTheTasksSavedBeside) {
  StoreFixture f;
  const auto bg = core::Context::Background();
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(f.s->Tasks().SaveTask(bg, MakeTask(id)));
    // Each state holds its own task's id, so a mix-up between the two would be seen.
    ASSERT_TRUE(f.s->Values().SaveState(bg, id, B(id)));
  }
  // A batch that is refused deletes nothing.
  auto refused = f.s->Tasks().SaveTasks(bg, std::vector<const core::Task*>{nullptr}, {"a"});
  ASSERT_FALSE(refused);
  // The null task made the batch fail, so the state named beside it must still be there.
  EXPECT_EQ(f.s->Values().LoadState(bg, "a")->value(), B("a"));

  core::Task done = MakeTask("a");
  done.status = core::Status::kCompleted;
  ASSERT_TRUE(f.s->Tasks().SaveTasks(bg, std::vector<const core::Task*>{&done}, {"a"}));
  EXPECT_EQ(f.s->Tasks().GetTask(bg, "a")->status, core::Status::kCompleted);
  EXPECT_FALSE(f.s->Values().LoadState(bg, "a")->has_value());
  // Only the named state goes; "b" was not listed and keeps its own.
  EXPECT_EQ(f.s->Values().LoadState(bg, "b")->value(), B("b"));

  // Without tasks the states still go, and a task without a state is no error.
  ASSERT_TRUE(f.s->Tasks().SaveTasks(bg, std::vector<const core::Task*>{}, {"b", "a"}));
  // "a" lost its state in the call before, so this list also covers an id with nothing to delete.
  EXPECT_FALSE(f.s->Values().LoadState(bg, "b")->has_value());
}

TEST(KeyValue, LimitsAndKeyCheckOrder) {
  StoreFixture f;
  core::Bytes exact(kMaxValueBytes, 1);
  core::Bytes over(kMaxValueBytes + 1, 1);
  struct Row {
    const char* name;
    std::string key;
    const core::Bytes* value;
    const char* field;  // nullptr: stored
  };
  // The first row breaks both rules at once, which pins the order of the checks: the key is
  // reported, not the value. The blank key shows that keys are not trimmed before the check for
  // emptiness.
  const Row rows[] = {
      {"empty key before size", "", &over, "key"},
      {"too large", "k", &over, "value"},
      {"exactly the limit", "k", &exact, nullptr},
      {"blank key is a key", "  ", &exact, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = f.s->Values().SetKV(core::Context::Background(), row.key, *row.value);
    if (row.field == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      auto got = f.s->Values().GetKV(core::Context::Background(), row.key);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->size(), row.value->size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(FieldOf(r.error()), row.field);
    }
  }
  auto over_msg = f.s->Values().SetKV(core::Context::Background(), "k", over);
  EXPECT_EQ(over_msg.error().Message(), "value: value larger than 8388608 bytes");
}

TEST(KeyValue, GetSetDelete) {
  StoreFixture f;
  auto unknown = f.s->Values().GetKV(core::Context::Background(), "nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // Deleting a key that was never set succeeds.
  ASSERT_TRUE(f.s->Values().DeleteKV(core::Context::Background(), "nope"));

  ASSERT_TRUE(f.s->Values().SetKV(core::Context::Background(), "k", B("one")));
  ASSERT_TRUE(f.s->Values().SetKV(core::Context::Background(), "k", B("two")));
  EXPECT_EQ(f.s->Values().GetKV(core::Context::Background(), "k")->value(), B("two"));
  ASSERT_TRUE(f.s->Values().SetKV(core::Context::Background(), "empty", {}));
  auto empty = f.s->Values().GetKV(core::Context::Background(), "empty");
  // The first test is for presence, the next for length: an empty value must not read back as a
  // missing key.
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  ASSERT_TRUE(f.s->Values().DeleteKV(core::Context::Background(), "k"));
  EXPECT_FALSE(f.s->Values().GetKV(core::Context::Background(), "k")->has_value());
}

TEST(Counters, CountFromOneAndRestartOnUnusableValues) {
  StoreFixture f;
  EXPECT_EQ(f.s->Values().PeekCounter(core::Context::Background(), "c").value(), 1);
  EXPECT_EQ(f.s->Values().IncrementCounter(core::Context::Background(), "c").value(), 1);
  EXPECT_EQ(f.s->Values().IncrementCounter(core::Context::Background(), "c").value(), 2);
  EXPECT_EQ(f.s->Values().PeekCounter(core::Context::Background(), "c").value(), 3);
  EXPECT_EQ(f.s->Values().PeekCounter(core::Context::Background(), "c").value(),
            3);  // peeking changes nothing
  // The row holds the last number given out, "2", not the next one, as decimal text.
  EXPECT_EQ(f.s->Values().GetKV(core::Context::Background(), "c")->value(), B("2"));

  struct Row {
    const char* stored;
    int64_t next;
  };
  // "-5" parses but is negative, and the value ending in 807 is the largest int64_t, which has no
  // successor, so both restart at 1. Blanks around 41 are trimmed, while "12abc" is refused whole.
  // The last row is the highest usable value and yields the largest int64_t.
  const Row rows[] = {
      {"not a number", 1},
      {"-5", 1},
      {"9223372036854775807", 1},
      {" 41\n", 42},
      {"", 1},
      {"12abc", 1},
      {"9223372036854775806", 9223372036854775807},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    ASSERT_TRUE(f.s->Values().SetKV(core::Context::Background(), "r", B(row.stored)));
    // Peek has to come first, because the increment overwrites the planted value. SetKV plants a
    // new one under the same key in each round.
    EXPECT_EQ(f.s->Values().PeekCounter(core::Context::Background(), "r").value(), row.next);
    EXPECT_EQ(f.s->Values().IncrementCounter(core::Context::Background(), "r").value(), row.next);
  }

  auto blank = f.s->Values().IncrementCounter(core::Context::Background(), "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(FieldOf(blank.error()), "key");
}

TEST(Counters, ConcurrentIncrementsNeverRepeat) {
  StoreFixture f;
  constexpr int kThreads = 8, kEach = 25;
  // One list per thread, sized before the threads start, so each thread appends to its own element
  // without a lock.
  std::vector<std::vector<int64_t>> got(kThreads);
  {
    // The inner block ends the life of the jthreads, whose destructors join them. The results are
    // read only after that.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        for (int j = 0; j < kEach; ++j) {
          auto n = f.s->Values().IncrementCounter(core::Context::Background(), "shared");
          // A failed increment is recorded as -1, which would become the smallest element and fail
          // the check for 1 below.
          got[i].push_back(n ? *n : -1);
        }
      });
    }
  }
  std::set<int64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // 8 threads with 25 increments each give 200 numbers. 200 distinct values with smallest 1 and
  // largest 200 can only be 1 to 200 with no gap or repeat.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST(Counters, ClosedStoreWrapsTheFailure) {
  StoreFixture f;
  ASSERT_TRUE(f.s->Close());
  auto r = f.s->Values().IncrementCounter(core::Context::Background(), "c");
  ASSERT_FALSE(r);
  // The wrapped error must still be recognised as ErrClosed, besides carrying the prefix in its
  // message.
  EXPECT_TRUE(core::Is(r.error(), core::ErrClosed));
  EXPECT_EQ(r.error().Message(), "store: increment counter: engine closed");
}

}  // namespace
}  // namespace dovrik::store
