#include "engine/entry.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/internal/live_table.h"
#include "engine/keyed_mutex.h"

namespace dovrik::engine {
namespace {

TEST(RunCtl, StopKeepsTheFirstReasonWithItsExceptions) {
  struct Row {
    const char* name;
    std::vector<StopReason> stops;
    StopReason want;
    bool finalization_cancelled;
  } rows[] = {
      {"pause over hold", {StopReason::kHold, StopReason::kPause}, StopReason::kPause, false},
      {"hold over pause stays pause", {StopReason::kPause, StopReason::kHold}, StopReason::kPause,
       false},
      {"remove after pause wins", {StopReason::kPause, StopReason::kRemove}, StopReason::kRemove,
       true},
      {"restart over shutdown", {StopReason::kShutdown, StopReason::kRestart},
       StopReason::kRestart, true},
      {"shutdown keeps queue stop", {StopReason::kQueueStopped, StopReason::kShutdown},
       StopReason::kQueueStopped, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunCtl run;
    std::tie(run.ctx, run.cancel) = core::WithCancel(core::Context::Background());
    std::tie(run.fctx, run.fcancel) = core::WithCancel(core::Context::Background());
    for (StopReason r : row.stops) run.Stop(r);
    EXPECT_EQ(run.reason, row.want);
    EXPECT_TRUE(run.ctx.IsDone());
    EXPECT_EQ(run.fctx.IsDone(), row.finalization_cancelled);
  }
}

TEST(Entry, PublicCopyHasNoSecretsNoPasswordsNoSegments) {
  core::Task t;
  t.id = "t1";
  t.url = "https://user:hunter2@example.com/f.bin";
  t.mirrors = {"https://bob:pw@mirror.example.com/f.bin"};
  t.referer = "https://u:refpw@example.com/";
  t.has_secrets = false;
  t.secrets = std::make_shared<core::TaskSecrets>();
  t.secrets->cookies = "session=abc";
  t.segments = {core::Segment{.index = 0, .end = 10}};

  core::Task p = Public(t, false);
  EXPECT_TRUE(p.has_secrets);
  EXPECT_EQ(p.secrets, nullptr);
  EXPECT_EQ(p.url.find("hunter2"), std::string::npos);
  EXPECT_EQ(p.mirrors.at(0).find(":pw"), std::string::npos);
  EXPECT_EQ(p.referer.find("refpw"), std::string::npos);
  EXPECT_TRUE(p.segments.empty());
  EXPECT_EQ(Public(t, true).segments.size(), 1u);
  // The source is untouched.
  EXPECT_EQ(t.secrets->cookies, "session=abc");
  EXPECT_NE(t.url.find("hunter2"), std::string::npos);

  core::Task plain;
  EXPECT_FALSE(Public(plain, false).has_secrets);
}

TEST(Entry, WithLiveFillsEta) {
  core::FakeClock clock;
  struct Row {
    const char* name;
    bool running;
    core::Status status;
    int64_t size, downloaded, bytes_per_second;
    bool processing;
    int64_t want_eta;
  } rows[] = {
      {"unknown size", true, core::Status::kActive, -1, 10, 1, false, -1},
      {"finalizing", true, core::Status::kActive, 100, 10, 1, true, 0},
      {"nothing left", true, core::Status::kActive, 100, 100, 0, false, 0},
      {"one byte at one per second", true, core::Status::kActive, 11, 10, 1, false, 1},
      {"no speed yet", true, core::Status::kActive, 100, 10, 0, false, -1},
      {"seeding", true, core::Status::kSeeding, 100, 10, 0, false, 0},
      {"not running", false, core::Status::kPaused, 100, 10, 0, false, -1},
      {"completed keeps stored", false, core::Status::kCompleted, 100, 100, 0, false, 42},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = std::make_unique<core::Task>();
    t->id = "t";
    Entry entry(std::move(t));
    core::Task copy;
    copy.status = row.status;
    copy.size = row.size;
    copy.downloaded = row.downloaded;
    copy.eta = 42;
    copy.connections = 3;
    if (row.running) {
      entry.run = std::make_shared<RunCtl>();
      entry.run->processing = row.processing;
      entry.run->meter = std::make_shared<bandwidth::Meter>(clock);
      // Two bytes in a meter two seconds old read as one byte per second.
      clock.Advance(std::chrono::seconds(2));
      entry.run->meter->Add(row.bytes_per_second * 2);
    }
    WithLive(copy, entry);
    EXPECT_EQ(copy.eta, row.want_eta);
    if (!row.running) {
      EXPECT_EQ(copy.speed, 0);
      EXPECT_EQ(copy.connections, 0);
    }
  }
}

TEST(Entry, RemoveWarningAndSnapshots) {
  core::Task t;
  t.warnings = {"dependency_failed"};
  EXPECT_TRUE(RemoveWarning(t, "dependency_failed"));
  EXPECT_TRUE(t.warnings.empty());
  EXPECT_FALSE(RemoveWarning(t, "dependency_failed"));

  auto task = std::make_unique<core::Task>();
  task->id = "t";
  auto entry = std::make_shared<Entry>(std::move(task));
  EXPECT_TRUE(SnapshotIfDirty(entry).empty());  // loaded state is stored state
  entry->Touch(core::Time(std::chrono::seconds(5)));
  auto items = SnapshotIfDirty(entry);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ver, 2u);
  EXPECT_EQ(items[0].t.updated_at, core::Time(std::chrono::seconds(5)));
  EXPECT_TRUE(SnapshotIfDirty(entry).empty());
}

// The table's keys are its entries' own ids: an entry that replaces another of the same id, live
// or running, takes the key with it, so the replaced one may go.
TEST(LiveTable, AnEntryReplacedByOneOfTheSameIdLeavesNoKeyBehind) {
  auto make = [](std::string id) {
    auto t = std::make_unique<core::Task>();
    t->id = std::move(id);
    return std::make_shared<Entry>(std::move(t));
  };
  internal::LiveTable table;
  core::MutexLock lock(table.mu());
  for (const char* id : {"b", "a", "c"}) table.MakeLiveLocked(make(id));
  auto replacement = make("a");
  {
    auto first = table.tasks().find("a")->second;
    table.StartRunLocked(first, std::make_shared<RunCtl>());
    table.MakeLiveLocked(replacement);
    table.StartRunLocked(replacement, std::make_shared<RunCtl>());
    EXPECT_FALSE(first->live);
  }
  (void)table.TakeTouchedLocked();  // the replaced entry goes with its last reference
  ASSERT_EQ(table.tasks().size(), 3u);
  auto it = table.tasks().find("a");
  ASSERT_NE(it, table.tasks().end());
  EXPECT_EQ(it->second, replacement);
  EXPECT_EQ(it->first.data(), replacement->id.data());
  EXPECT_EQ(table.running().find("a")->first.data(), replacement->id.data());
  std::vector<std::string> ids;
  for (const auto& [id, entry] : table.tasks()) ids.emplace_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(KeyedMutex, UnlockOnceTryLockAndCleanUp) {
  KeyedMutex m;
  auto unlock = m.Lock("a");
  EXPECT_FALSE(m.TryLock("a"));
  auto b = m.TryLock("b");
  ASSERT_TRUE(b);
  (*b)();
  EXPECT_EQ(m.Size(), 1u);

  std::atomic<bool> second_in{false};
  std::thread waiter([&] {
    auto u = m.Lock("a");
    second_in = true;
    u();
  });
  unlock();
  unlock();  // releases once: the waiter's hold is not broken
  waiter.join();
  EXPECT_TRUE(second_in);
  EXPECT_EQ(m.Size(), 0u);
}

}  // namespace
}  // namespace dovrik::engine
