#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/errors.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "support/wait.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;

core::Task Stored(std::string id) {
  core::Task t;
  t.id = std::move(id);
  t.url = "http://127.0.0.1/a.bin";
  t.queue_id = "main";
  t.status = core::Status::kPaused;
  return t;
}

TEST(PersistBatch, StaleVersionsAndRemovedEntriesAreSkipped) {
  EngineHome home;
  auto e = home.NewEngine();
  // Of a group, so that its stored view keeps the bytes.
  core::Task grouped = Stored("t1");
  grouped.group_id = "g1";
  auto entry = T::AddLive(*e, std::move(grouped));
  // Versions 2..5 taken in turn; version 5 written first, then the older 4 arrives.
  PersistItem v4, v5;
  for (int64_t bytes = 2; bytes <= 5; ++bytes) {
    T::Change(*e, *entry, [&](core::Task& t) { t.downloaded = bytes; });
    if (bytes == 4) v4 = T::Snapshot(*e, entry);
    if (bytes == 5) v5 = T::Snapshot(*e, entry);
  }
  ASSERT_TRUE(T::Persist(*e, {v5}));
  ASSERT_TRUE(T::Persist(*e, {v4}));
  EXPECT_EQ(home.store->Tasks().GetTask(core::Context::Background(), "t1")->downloaded, 5);
  EXPECT_EQ(entry->stored.load()->downloaded, 5);
  EXPECT_EQ(entry->persisted, 5u);

  // Once removed, no write brings the task back.
  ASSERT_TRUE(home.store->Tasks().DeleteTask(core::Context::Background(), "t1"));
  T::MarkRemoved(*e, *entry);
  T::Change(*e, *entry, [](core::Task& t) { t.downloaded = 9; });
  ASSERT_TRUE(T::Persist(*e, {T::Snapshot(*e, entry)}));
  EXPECT_TRUE(core::Is(home.store->Tasks().GetTask(core::Context::Background(), "t1").error(),
                       core::ErrTaskNotFound));

  // An item without an entry is always written.
  ASSERT_TRUE(T::Persist(*e, {PersistItem{.t = Stored("loose"), .ver = 0}}));
  EXPECT_TRUE(home.store->Tasks().GetTask(core::Context::Background(), "loose"));
}

// The checkpoint of a finished task goes with its record, also when that copy is not the one
// written: a newer copy in the same batch, or one stored before it, takes its place.
TEST(PersistBatch, DroppedStateGoesWhateverCopyIsWritten) {
  EngineHome home;
  auto e = home.NewEngine();
  const auto bg = core::Context::Background();
  auto entry = T::AddLive(*e, Stored("t1"));
  auto checkpoint = [&] { ASSERT_TRUE(home.store->Values().SaveState(bg, "t1", core::Bytes{1})); };
  auto has_state = [&] { return home.store->Values().LoadState(bg, "t1").value().has_value(); };
  ASSERT_TRUE(home.store->Tasks().SaveTask(bg, Stored("t1")));

  checkpoint();
  T::Change(*e, *entry, [](core::Task& t) { t.downloaded = 2; });
  PersistItem older = T::Snapshot(*e, entry);
  older.drop_state = true;
  T::Change(*e, *entry, [](core::Task& t) { t.downloaded = 3; });
  ASSERT_TRUE(T::Persist(*e, {std::move(older), T::Snapshot(*e, entry)}));
  EXPECT_EQ(home.store->Tasks().GetTask(bg, "t1")->downloaded, 3);
  EXPECT_FALSE(has_state());

  checkpoint();
  PersistItem stale = T::Snapshot(*e, entry);  // version 3, stored already
  stale.drop_state = true;
  ASSERT_TRUE(T::Persist(*e, {std::move(stale)}));
  EXPECT_FALSE(has_state());

  // Without the flag a write leaves the checkpoint alone.
  checkpoint();
  T::Change(*e, *entry, [](core::Task& t) { t.downloaded = 4; });
  ASSERT_TRUE(T::Persist(*e, {T::Snapshot(*e, entry)}));
  EXPECT_TRUE(has_state());
}

// Writers at once share transactions: every one returns with its own copies stored, and of two
// copies of one task in a batch the newer stays, in whatever order they came.
TEST(PersistBatch, ConcurrentWritersEachFindTheirNewestCopyStored) {
  EngineHome home;
  auto e = home.NewEngine();
  constexpr int kWriters = 8;
  constexpr int64_t kChanges = 40;
  std::vector<std::shared_ptr<Entry>> entries;
  for (int i = 0; i < kWriters; ++i)
    entries.push_back(T::AddLive(*e, Stored(fmt::format("t{}", i))));
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const auto& entry = entries[i];
      for (int64_t n = 1; n <= kChanges; ++n) {
        T::Change(*e, *entry, [&](core::Task& t) { t.downloaded = n; });
        PersistItem newer = T::Snapshot(*e, entry);
        PersistItem older = newer;
        older.ver = newer.ver - 1;
        older.t.downloaded = n - 1;
        if (!T::Persist(*e, {newer, older})) failures.fetch_add(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(home.store->Tasks().GetTask(core::Context::Background(), entries[i]->id)->downloaded,
              kChanges);
    EXPECT_EQ(entries[i]->persisted, entries[i]->ver);
  }
}

TEST(PersistBatch, WithoutCipherSecretsAreDroppedNotTheWrite) {
  EngineHome home;
  home.OpenStore(/*with_cipher=*/false);
  auto e = home.NewEngine();
  core::Task t = Stored("t1");
  t.secrets = std::make_shared<core::TaskSecrets>();
  t.secrets->cookies = "session=s3cr3t";
  t.has_secrets = true;
  auto entry = T::AddLive(*e, t);
  T::Change(*e, *entry, [](core::Task& t) { t.name = "renamed.bin"; });
  ASSERT_TRUE(T::Persist(*e, {T::Snapshot(*e, entry)}));
  auto got = home.store->Tasks().GetTask(core::Context::Background(), "t1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "renamed.bin");
  EXPECT_TRUE(core::IsEmpty(got->secrets.get()));
  // The live task keeps them for its runs.
  EXPECT_EQ(entry->t->secrets->cookies, "session=s3cr3t");
}

TEST(Flush, FailedWriteIsCollectedAgain) {
  EngineHome home;
  auto e = home.NewEngine();
  auto entry = T::AddLive(*e, Stored("t1"));
  T::Change(*e, *entry, [](core::Task& t) { t.downloaded = 77; });
  ASSERT_TRUE(home.store->Close());
  auto r = T::Flush(*e);
  ASSERT_FALSE(r);
  EXPECT_EQ(home.LogCount("cannot persist tasks"), 1u);
  EXPECT_EQ(entry->flushed, 0u);
  EXPECT_EQ(entry->persisted, 1u);

  e.reset();
  home.OpenStore();
  e = home.NewEngine();
  auto en2 = T::AddLive(*e, Stored("t2"));
  T::Change(*e, *en2, [](core::Task& t) { t.downloaded = 5; });
  ASSERT_TRUE(T::Flush(*e));
  EXPECT_EQ(en2->persisted, 2u);
  EXPECT_EQ(home.store->Tasks().GetTask(core::Context::Background(), "t2")->downloaded, 5);
  ASSERT_TRUE(T::Flush(*e));  // nothing dirty: nothing written
}

// More live tasks than one hold of the engine lock walks: every changed one is written, and the
// finished ones among them leave memory.
TEST(Flush, WritesAndRetiresAcrossTheWholeLiveTable) {
  EngineHome home;
  home.OpenStore();
  auto e = home.NewEngine();
  const auto bg = core::Context::Background();
  std::vector<std::shared_ptr<Entry>> entries;
  for (int i = 0; i < 1300; ++i) {
    core::Task t = Stored(fmt::format("t{:04}", i));
    ASSERT_TRUE(home.store->Tasks().SaveTask(bg, t));
    entries.push_back(T::AddLive(*e, std::move(t)));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    T::Change(*e, *entries[i], [&](core::Task& t) {
      t.downloaded = static_cast<int64_t>(i) + 1;
      if (i % 100 == 99) t.status = core::Status::kCompleted;
    });
  }
  ASSERT_TRUE(T::Flush(*e));
  size_t live = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(home.store->Tasks().GetTask(bg, entries[i]->id)->downloaded,
              static_cast<int64_t>(i) + 1);
    T::WithLock(*e, [&] { live += entries[i]->live; });
  }
  EXPECT_EQ(live, entries.size() - 13);
}

// A flush looks at the live tasks only after one changed, or while a finished one is still in
// memory: what changed between two flushes is written, and a finished task leaves once stored and
// free of operations, without any further change.
TEST(Flush, WritesWhatChangedSinceTheLastOneAndRetiresFinishedTasksLater) {
  EngineHome home;
  home.OpenStore();
  auto e = home.NewEngine();
  const auto bg = core::Context::Background();
  ASSERT_TRUE(home.store->Tasks().SaveTask(bg, Stored("t1")));
  auto entry = T::AddLive(*e, Stored("t1"));
  for (int64_t downloaded : {10, 20}) {
    ASSERT_TRUE(T::Flush(*e));  // quiet: nothing to write
    T::Change(*e, *entry, [&](core::Task& t) { t.downloaded = downloaded; });
    ASSERT_TRUE(T::Flush(*e));
    EXPECT_EQ(home.store->Tasks().GetTask(bg, "t1")->downloaded, downloaded);
  }

  ASSERT_TRUE(home.store->Tasks().SaveTask(bg, Stored("t2")));
  auto done = T::AddLive(*e, Stored("t2"));
  T::Change(*e, *done, [](core::Task& t) { t.status = core::Status::kCompleted; });
  {
    auto unlock = T::LockTask(*e, "t2");
    ASSERT_TRUE(T::Flush(*e));
    unlock();
  }
  EXPECT_EQ(home.store->Tasks().GetTask(bg, "t2")->status, core::Status::kCompleted);
  EXPECT_EQ(T::Live(*e, "t2"), done);
  ASSERT_TRUE(T::Flush(*e));
  EXPECT_EQ(T::Live(*e, "t2"), nullptr);
  EXPECT_EQ(T::Live(*e, "t1"), entry);
}

// An engine whose one live task, t1, is stored as well.
struct OneTask {
  explicit OneTask(const core::Task& t) {
    EXPECT_TRUE(home.store->Tasks().SaveTask(core::Context::Background(), t));
    entry = T::AddLive(*e, t);
  }
  EngineHome home;
  std::unique_ptr<Engine> e = home.NewEngine();
  std::shared_ptr<Entry> entry;
};

// A change batch stores its copy and announces the public one; the periodic flush then leaves
// that version alone. When the batch's write fails, the flush writes the change instead.
TEST(ChangeBatch, StoresOnceAndAFailedWriteIsLeftToTheFlush) {
  core::Task stored = Stored("t1");
  stored.secrets = std::make_shared<core::TaskSecrets>();
  stored.secrets->cookies = "session=s3cr3t";
  OneTask one(stored);
  auto& [home, e, entry] = one;
  const auto bg = core::Context::Background();
  auto sub = e->Status().Events().Subscribe(16);

  auto pass = T::PassChange(*e, entry, [](core::Task& t) { t.downloaded = 10; });
  pass.Commit(bg);
  EXPECT_EQ(home.store->Tasks().GetTask(bg, "t1")->downloaded, 10);
  auto ev = sub.events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->type, core::kEventTaskUpdated);
  ASSERT_TRUE((*ev)->task);
  EXPECT_EQ((*ev)->task->downloaded, 10);
  EXPECT_EQ((*ev)->task->secrets, nullptr);
  EXPECT_TRUE((*ev)->task->has_secrets);
  // The row is changed behind the engine's back: a flush that wrote the task again would undo it.
  core::Task behind = *home.store->Tasks().GetTask(bg, "t1");
  behind.name = "behind.bin";
  ASSERT_TRUE(home.store->Tasks().SaveTask(bg, behind));
  ASSERT_TRUE(T::Flush(*e));
  EXPECT_EQ(home.store->Tasks().GetTask(bg, "t1")->name, "behind.bin");

  auto [cctx, cancel] = core::WithCancel(bg);
  cancel();
  auto failed = T::PassChange(*e, entry, [](core::Task& t) { t.downloaded = 20; });
  failed.Commit(cctx);
  EXPECT_EQ(home.store->Tasks().GetTask(bg, "t1")->downloaded, 10);
  EXPECT_EQ(home.LogCount("cannot persist tasks"), 1u);
  ev = sub.events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->task->downloaded, 20);
  ASSERT_TRUE(T::Flush(*e));
  auto got = home.store->Tasks().GetTask(bg, "t1");
  EXPECT_EQ(got->downloaded, 20);
  EXPECT_EQ(got->secrets->cookies, "session=s3cr3t");
  sub.cancel();
}

// A change batch handed to a write under way is stored and announced by that write's caller
// before it returns, and not before its own items are written; with no write under way it is
// left to the caller.
TEST(ChangeBatch, HandedOffToARunningWriteIsStoredThenAnnounced) {
  OneTask one(Stored("t1"));
  auto& [home, e, entry] = one;
  const auto bg = core::Context::Background();
  auto sub = e->Status().Events().Subscribe(16);
  auto idle = T::PassChange(*e, entry, [](core::Task& t) { t.downloaded = 5; });
  ASSERT_FALSE(T::CommitWithRunningWrite(*e, idle));
  ASSERT_EQ(idle.items.size(), 1u);
  ASSERT_EQ(idle.events.size(), 1u);
  idle.Commit(bg);
  ASSERT_TRUE(sub.events->TryReceive());

  // The store's writer is held, so the write of t2 stays under way until it is let go.
  std::promise<void> held, release;
  std::thread holder([&] {
    (void)home.store->WriteTx(bg, [&](store::Tx&) -> core::Result<void> {
      held.set_value();
      release.get_future().wait();
      return {};
    });
  });
  held.get_future().wait();
  auto other = T::AddLive(*e, Stored("t2"));
  T::Change(*e, *other, [](core::Task& t) { t.downloaded = 1; });
  std::thread writer([&] { EXPECT_TRUE(T::Persist(*e, {T::Snapshot(*e, other)})); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return T::GroupWriting(*e); }));

  auto pass = T::PassChange(*e, entry, [](core::Task& t) { t.downloaded = 10; });
  ASSERT_TRUE(T::CommitWithRunningWrite(*e, pass));
  EXPECT_TRUE(pass.items.empty());
  EXPECT_TRUE(pass.events.empty());
  EXPECT_FALSE(sub.events->TryReceive());
  EXPECT_EQ(home.store->Tasks().GetTask(bg, "t1")->downloaded, 5);

  release.set_value();
  holder.join();
  writer.join();
  EXPECT_EQ(home.store->Tasks().GetTask(bg, "t1")->downloaded, 10);
  EXPECT_EQ(home.store->Tasks().GetTask(bg, "t2")->downloaded, 1);
  EXPECT_EQ(entry->persisted, entry->ver);
  auto ev = sub.events->TryReceive();
  ASSERT_TRUE(ev);
  ASSERT_TRUE((*ev)->task);
  EXPECT_EQ((*ev)->task->downloaded, 10);
  EXPECT_FALSE(T::GroupWriting(*e));
  sub.cancel();
}

// Batches of one task written out of order, and many written at once with flushes between them:
// the stored task never goes back to an older version and ends as the live one.
TEST(ChangeBatch, StoredStateNeverGoesBack) {
  OneTask one(Stored("t1"));
  auto& [home, e, entry] = one;
  const auto bg = core::Context::Background();
  auto older = T::PassChange(*e, entry, [](core::Task& t) { t.downloaded = 1; });
  auto newer = T::PassChange(*e, entry, [](core::Task& t) { t.downloaded = 2; });
  newer.Commit(bg);
  older.Commit(bg);
  EXPECT_EQ(home.store->Tasks().GetTask(bg, "t1")->downloaded, 2);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> backwards{0};
  std::thread flusher([&] {
    int64_t last = 0;
    while (!stop.load()) {
      (void)T::Flush(*e);
      int64_t now = home.store->Tasks().GetTask(bg, "t1")->downloaded;
      if (now < last) backwards.fetch_add(1);
      last = now;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        T::PassChange(*e, entry, [](core::Task& t) { ++t.downloaded; }).Commit(bg);
      }
    });
  }
  for (auto& w : writers) w.join();
  stop.store(true);
  flusher.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(entry->t->downloaded, 402);
  EXPECT_EQ(home.store->Tasks().GetTask(bg, "t1")->downloaded, 402);
  EXPECT_EQ(entry->persisted, entry->ver);
}

// A batch that took a change but has not written it when the engine closes: the last flush
// writes it.
TEST(ChangeBatch, CloseWritesATakenChangeNotYetStored) {
  OneTask one(Stored("t1"));
  auto& [home, e, entry] = one;
  const auto bg = core::Context::Background();
  auto pending = T::PassChange(*e, entry, [](core::Task& t) { t.downloaded = 7; });
  ASSERT_TRUE(T::Flush(*e));
  EXPECT_EQ(home.store->Tasks().GetTask(bg, "t1")->downloaded, 0);
  ASSERT_TRUE(e->Close());
  EXPECT_EQ(home.store->Tasks().GetTask(bg, "t1")->downloaded, 7);
}

}  // namespace
}  // namespace dovrik::engine
