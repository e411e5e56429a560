/*
 * Exercises log appends, trimming and reads against a real database file in a temporary directory.
 * Each test writes through the store, then compares what the read calls return with what a raw
 * connection finds in the table. The raw view matters because reads are capped and would hide
 * lines kept within the slack. A fake clock makes default timestamps predictable.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "store/store_testing.h"
#include "store/store.h"

namespace dovrik::store {
namespace {

using testing::QueryInt;
using testing::Raw;
using testing::TempDir;

// Members are initialised in this order and destroyed in reverse: the store needs the path and the
// clock when it opens, and it is gone before the directory is.
struct Fixture {
  TempDir dir;
  std::string path = dir / "dovrik.db";
  core::FakeClock clock;
  std::unique_ptr<Store> s = [this] {
    auto r =
        Store::Open(core::Context::Background(), path, {.logger = core::Logger(), .clock = &clock});
    EXPECT_TRUE(r) << r.error().Message();
    return std::move(*r);
  }();

  // Builds n numbered lines starting at from, with no time set, so the store stamps them. An empty
  // task makes engine lines.
  std::vector<core::LogEntry> Lines(const std::string& task, int n, int from = 0) {
    std::vector<core::LogEntry> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(
          {.level = "info", .message = "line " + std::to_string(from + i), .task_id = task});
    }
    return out;
  }
  // Any non-empty task counts the log "t", the one task id these tests write.
  int64_t Count(const std::string& task) {
    auto raw = Raw(path);
    return task.empty() ? QueryInt(raw, "SELECT COUNT(*) FROM task_logs WHERE task_id IS NULL")
                        : QueryInt(raw, "SELECT COUNT(*) FROM task_logs WHERE task_id = 't'");
  }
};

TEST(Logs, TaskLogTrimsPastElevenHundred) {
  Fixture f;
  // 1100 is exactly the keep limit plus the slack, and the trim needs more than that, so nothing
  // is deleted yet.
  ASSERT_TRUE(f.s->Logs().AppendLogs(core::Context::Background(), f.Lines("t", 1100)));
  EXPECT_EQ(f.Count("t"), 1100);
  ASSERT_TRUE(f.s->Logs().AppendLog(core::Context::Background(), f.Lines("t", 1, 1100)[0]));
  EXPECT_EQ(f.Count("t"), 1000);
  auto lines = f.s->Logs().TaskLogs(core::Context::Background(), "t", 5000);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1000u);
  EXPECT_EQ(lines->front().message, "line 101");
  EXPECT_EQ(lines->back().message, "line 1100");

  // A single batch may exceed the limit by itself: 1000 cached plus 5000 added gives 6000, trimmed
  // to the last 1000 of this batch.
  ASSERT_TRUE(f.s->Logs().AppendLogs(core::Context::Background(), f.Lines("t", 5000)));
  EXPECT_EQ(f.Count("t"), 1000);
  // A limit of 0 falls back to 200 lines, hence 4800 to 4999.
  auto newest = f.s->Logs().TaskLogs(core::Context::Background(), "t", 0);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 200u);
  EXPECT_EQ(newest->back().message, "line 4999");
  EXPECT_EQ(newest->front().message, "line 4800");
}

TEST(Logs, EngineLogKeepsTenThousand) {
  Fixture f;
  ASSERT_TRUE(f.s->Logs().AppendLogs(core::Context::Background(), f.Lines("", 10100)));
  EXPECT_EQ(f.Count(""), 10100);
  ASSERT_TRUE(f.s->Logs().AppendLog(core::Context::Background(), f.Lines("", 1)[0]));
  EXPECT_EQ(f.Count(""), 10000);
  // An empty task id does not reach the engine log, since its rows hold NULL and an equality test
  // never matches NULL.
  EXPECT_TRUE(f.s->Logs().TaskLogs(core::Context::Background(), "", 10)->empty());
  EXPECT_EQ(f.s->Logs().EngineLogs(core::Context::Background(), 20000)->size(), 10000u);
}

TEST(Logs, CapsLevelsRedactionAndTimes) {
  Fixture f;
  // Three bytes long. After 8191 one-byte characters it would straddle the 8192-byte limit, so it
  // has to vanish whole and leave 8191 bytes.
  std::string euro = "\xE2\x82\xAC";
  core::LogEntry long_ascii{.level = " Error ", .message = std::string(9000, 'a'), .task_id = "t"};
  core::LogEntry split{
      .level = "WARNING", .message = std::string(8191, 'b') + euro, .task_id = "t"};
  core::LogEntry attrs{.time = core::Time(std::chrono::seconds(42)),
                       .level = "fatal",
                       .message = "fetch https://user:Secr3tPw@h/x",
                       .task_id = "t"};
  attrs.attrs["password"] = "Secr3tPw";
  attrs.attrs[std::string(80, 'k')] = std::string(2000, 'v');
  core::LogEntry many{.level = "debug", .message = "many", .task_id = "t"};
  // Forty distinct names, a100 to a139, of which 32 may remain.
  for (int i = 0; i < 40; ++i) many.attrs["a" + std::to_string(100 + i)] = "x";
  ASSERT_TRUE(
      f.s->Logs().AppendLogs(core::Context::Background(), {long_ascii, split, attrs, many}));
  auto lines = f.s->Logs().TaskLogs(core::Context::Background(), "t", 10);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_EQ((*lines)[3].attrs.size(), 32u);
  EXPECT_EQ((*lines)[3].level, "debug");
  EXPECT_EQ((*lines)[0].level, "error");
  EXPECT_EQ((*lines)[0].message.size(), 8192u);
  // This entry had no time and the fake clock has not been moved, so the stamp equals its current
  // reading.
  EXPECT_EQ((*lines)[0].time, f.clock.Now());
  EXPECT_EQ((*lines)[1].level, "warn");
  EXPECT_EQ((*lines)[1].message, std::string(8191, 'b'));
  EXPECT_EQ((*lines)[2].level, "info");
  EXPECT_EQ((*lines)[2].time, core::Time(std::chrono::seconds(42)));
  EXPECT_EQ((*lines)[2].message.find("Secr3tPw"), std::string::npos);
  ASSERT_EQ((*lines)[2].attrs.size(), 2u);
  EXPECT_EQ((*lines)[2].attrs.at("password"), "REDACTED");
  EXPECT_EQ((*lines)[2].attrs.at(std::string(64, 'k')), std::string(1024, 'v'));
  auto raw = Raw(f.path);
  // Joins the stored messages and attributes into one string, proving that the secret never
  // reached the table and was not merely hidden on reading.
  auto st = raw.Prepare("SELECT group_concat(message) || group_concat(attrs) FROM task_logs");
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Text(0).find("Secr3tPw"), std::string::npos);
  for (const auto& [k, v] : (*lines)[2].attrs) {
    EXPECT_LE(k.size(), 64u);
    EXPECT_LE(v.size(), 1024u);
    if (k == "password") {
      EXPECT_EQ(v, "REDACTED");
    }
  }
}

TEST(Logs, FailedBatchResetsTheCountCache) {
  Fixture f;
  // Leaves a cached count of 1000 for "t".
  ASSERT_TRUE(f.s->Logs().AppendLogs(core::Context::Background(), f.Lines("t", 1000)));
  // A batch whose trim fails rolls back; the cached count must not keep its lines.
  {
    auto raw = Raw(f.path);
    // Makes each delete on the table fail, which lets the inserts succeed and the trim abort.
    ASSERT_TRUE(
        raw.Exec("CREATE TRIGGER refuse BEFORE DELETE ON task_logs BEGIN "
                 "SELECT RAISE(ABORT, 'refused'); END"));
  }
  // 1000 plus 200 exceeds 1100, so the trim runs, hits the trigger and takes the 200 inserted
  // lines down with it.
  EXPECT_FALSE(f.s->Logs().AppendLogs(core::Context::Background(), f.Lines("t", 200)));
  EXPECT_EQ(f.Count("t"), 1000);
  {
    auto raw = Raw(f.path);
    ASSERT_TRUE(raw.Exec("DROP TRIGGER refuse"));
  }
  // With the trigger gone, 1000 stored lines plus 101 make 1101, just enough to trim back to 1000.
  ASSERT_TRUE(f.s->Logs().AppendLogs(core::Context::Background(), f.Lines("t", 101)));
  EXPECT_EQ(f.Count("t"), 1000);
}

}  // namespace
}  // namespace dovrik::store
