#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/timefmt.h"
#include "engine/reporter.h"
#include "engine/run_testing.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;
using core::Status;

using ReportRig = ReportingRig;

TEST(Reporter, ProgressEventsAreThrottledAndTheLastOneTrails) {
  ReportRig r;
  auto rep = r.Start(Named("t"));
  auto& clock = r.rig.home.clock;
  rep->Progress(100, 1000);
  clock.Advance(std::chrono::milliseconds(100));
  rep->Progress(200, -1);  // a negative total keeps the size
  auto events = r.Of(core::kEventTaskProgress);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->progress->downloaded, 100);
  clock.Advance(std::chrono::milliseconds(400));
  T::Tick(*r.rig.e);
  events = r.Of(core::kEventTaskProgress);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->progress->downloaded, 200);
  EXPECT_EQ(events[0]->progress->size, 1000);
  T::Tick(*r.rig.e);  // nothing new: nothing trails
  EXPECT_TRUE(r.Of(core::kEventTaskProgress).empty());

  // 64 threads reporting over two seconds of clock time give at most two events a second.
  for (int step = 0; step < 20; ++step) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i) {
      threads.emplace_back([&, i] { rep->Progress(1000 + step * 64 + i, 0); });
    }
    for (auto& th : threads) th.join();
    clock.Advance(std::chrono::milliseconds(100));
  }
  events = r.Of(core::kEventTaskProgress);
  EXPECT_GE(events.size(), 3u);
  EXPECT_LE(events.size(), 4u);
  EXPECT_EQ(r.rig.Task(r.entries["t"]).size, 0);  // a total of 0 is a size of 0
}

TEST(Reporter, BytesFeedTheStatisticsOnlyWhenTheyGrow) {
  ReportRig r;
  auto rep = r.Start(Named("t"));
  rep->Progress(500, 1000);
  rep->Progress(100, 1000);  // the downloader started over
  rep->Progress(300, 1000);
  auto stats = T::ComputeStats(*r.rig.e);
  EXPECT_EQ(stats.downloaded_today, 700);
  EXPECT_EQ(stats.downloaded_total, 700);
  EXPECT_EQ(r.rig.Task(r.entries["t"]).downloaded, 300);
}

TEST(Reporter, MetaBoundsReservedKeysAndSecrets) {
  ReportRig r;
  auto rep = r.Start(Named("t"));
  rep->Meta("engine.tempDir", "/evil");
  rep->Meta("files.ownedDirs", "/evil");
  rep->Meta(std::string(65, 'k'), "x");
  rep->Meta("  plain  ", std::string(5000, 'v'));
  rep->Meta("sourceURL", "https://u:secret@example.com/x?token=abc");
  rep->Meta("note", "see ftp://u:pw@host/file");
  rep->Meta("sessionToken", "eyJhbGciOiJIUzI1NiJ9.payload.signature");
  rep->Meta("apiKey", "AKIA1234567890");
  core::Task t = r.rig.Task(r.entries["t"]);
  EXPECT_NE(t.meta["engine.tempDir"], "/evil");
  EXPECT_FALSE(t.meta.contains("files.ownedDirs"));
  EXPECT_FALSE(t.meta.contains(std::string(65, 'k')));
  EXPECT_EQ(t.meta["plain"], std::string(4096, 'v') + "…");
  EXPECT_EQ(t.meta["sourceURL"].find("secret"), std::string::npos) << t.meta["sourceURL"];
  EXPECT_EQ(t.meta["sourceURL"].find("abc"), std::string::npos) << t.meta["sourceURL"];
  EXPECT_EQ(t.meta["note"].find(":pw@"), std::string::npos) << t.meta["note"];
  EXPECT_EQ(t.meta["sessionToken"], "REDACTED");
  EXPECT_EQ(t.meta["apiKey"], "REDACTED");

  rep->Meta("plain", "");
  EXPECT_FALSE(r.rig.Task(r.entries["t"]).meta.contains("plain"));
  size_t have = r.rig.Task(r.entries["t"]).meta.size();
  for (size_t i = have; i < 70; ++i) rep->Meta("k" + std::to_string(i), "v");
  t = r.rig.Task(r.entries["t"]);
  EXPECT_EQ(t.meta.size(), 64u);
  rep->Meta("sourceURL", "changed");  // an existing key may still change
  EXPECT_EQ(r.rig.Task(r.entries["t"]).meta["sourceURL"], "changed");
}

TEST(Reporter, NameWarningsAndCategory) {
  ReportRig r;
  const auto& cats = T::Current(*r.rig.e)->organize.categories;
  core::Task t = Named("t");
  t.name = "file.zip";
  t.category = core::CategoryFor("file.zip", "", cats);
  auto rep = r.Start(std::move(t));
  rep->Name("clip\u202Egpj.mp4");
  core::Task got = r.rig.Task(r.entries["t"]);
  EXPECT_EQ(got.warnings, std::vector<std::string>{"rtl_override"});
  EXPECT_NE(got.name, "file.zip");
  EXPECT_EQ(got.category, core::CategoryFor(got.name, "", cats));  // it followed the name
  EXPECT_NE(got.category, core::CategoryFor("file.zip", "", cats));
  EXPECT_EQ(r.Of(core::kEventTaskUpdated).size(), 1u);

  core::Task other = Named("u");
  other.name = "file.bin";
  other.category = "mine";
  auto rep2 = r.Start(std::move(other));
  rep2->Name("song.mp3");
  EXPECT_EQ(r.rig.Task(r.entries["u"]).name, "song.mp3");
  EXPECT_EQ(r.rig.Task(r.entries["u"]).category, "mine");

  core::Task locked = Named("v");
  locked.name = "kept.bin";
  locked.meta["engine.nameLocked"] = "1";
  auto rep3 = r.Start(std::move(locked));
  rep3->Name("other.bin");
  rep3->Name("   ");
  EXPECT_EQ(r.rig.Task(r.entries["v"]).name, "kept.bin");
}

TEST(Reporter, WarningsSegmentsAndConnections) {
  ReportRig r;
  auto rep = r.Start(Named("t"));
  rep->Warn("  slow_server ");
  rep->Warn("slow_server");
  rep->Warn(std::string(65, 'w'));
  rep->Warn("");
  for (int i = 0; i < 40; ++i) rep->Warn("w" + std::to_string(i));
  core::Task got = r.rig.Task(r.entries["t"]);
  ASSERT_EQ(got.warnings.size(), 32u);
  EXPECT_EQ(got.warnings[0], "slow_server");

  rep->Segments(std::vector<core::Segment>(5000));
  rep->Connections(-1);
  rep->Connections(3);
  got = r.rig.Task(r.entries["t"]);
  EXPECT_EQ(got.segments.size(), 4096u);
  EXPECT_EQ(got.connections, 3);
}

// A retry inside the run shows its error (redacted, with the run's host) and the next attempt's
// time on the task until bytes arrive again; the error stays as the last one.
TEST(Reporter, RetryingShowsTheErrorUntilDataFlows) {
  ReportRig r;
  auto rep = r.Start(Named("t"));
  auto err = core::NewError(core::ErrorKind::kNetwork, "read",
                            "connection closed at http://h/x?token=s3cret");
  rep->Retrying(*err, std::chrono::seconds(30));
  core::Task got = r.rig.Task(r.entries["t"]);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind, core::ErrorKind::kNetwork);
  EXPECT_EQ(got.error->message.find("s3cret"), std::string::npos) << got.error->message;
  ASSERT_TRUE(got.meta.contains(core::meta::kRetryAt));
  auto at = core::ParseRFC3339(got.meta[core::meta::kRetryAt]);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, r.rig.home.clock.Now() + std::chrono::seconds(30));
  EXPECT_EQ(got.status, Status::kActive);

  rep->Progress(10, 100);
  got = r.rig.Task(r.entries["t"]);
  EXPECT_FALSE(got.meta.contains(core::meta::kRetryAt));
  ASSERT_TRUE(got.error);
}

TEST(Reporter, ReportsAfterTheRunChangeNothing) {
  ReportRig r;
  r.finish = true;
  auto rep = r.Start(Named("t"));
  ASSERT_TRUE(r.rig.Settled(r.entries["t"], Status::kCompleted));
  auto saved = rep->SaveState(B("x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "engine: the run of this task is over");
  rep->Progress(5, 5);
  rep->Warn("late");
  rep->Meta("late", "1");
  core::Task got = r.rig.Task(r.entries["t"]);
  EXPECT_TRUE(got.warnings.empty());
  EXPECT_FALSE(got.meta.contains("late"));
}

TEST(Reporter, SaveStateWhileRunning) {
  ReportRig r;
  auto rep = r.Start(Named("t"));
  ASSERT_TRUE(rep->SaveState(B("state-1")));
  auto loaded = r.rig.home.store->Values().LoadState(core::Context::Background(), "t");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, B("state-1"));
}

TEST(Reporter, SeedingPhaseAndTheSeedLimit) {
  ReportRig r([](core::Settings& s) { s.torrent.max_active_seeds = 1; });
  core::Task a = Named("a");
  a.kind = core::Kind::kTorrent;
  core::Task b = Named("b");
  b.kind = core::Kind::kTorrent;
  auto ra = r.Start(std::move(a));
  auto rb = r.Start(std::move(b));
  ra->Phase("seeding");
  EXPECT_EQ(r.rig.StatusOf(r.entries["a"]), Status::kSeeding);
  auto events = r.rig.Drain();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]->type, core::kEventTaskUpdated);
  EXPECT_EQ(events[1]->type, core::kEventTaskProgress);
  rb->Phase("seeding");
  EXPECT_TRUE(r.rig.Settled(r.entries["b"], Status::kPaused));
  EXPECT_TRUE(r.rig.Running(r.entries["a"]));
  ra->Phase("downloading");
  EXPECT_EQ(r.rig.StatusOf(r.entries["a"]), Status::kActive);
}

TEST(Reporter, LogLevelsAndAttributes) {
  ReportRig r;
  auto rep = r.Start(Named("t"));
  core::StringMap attrs;
  for (int i = 0; i < 40; ++i) attrs["k" + std::to_string(100 + i)] = std::string(2000, 'v');
  rep->Log(2, "hello", attrs);
  rep->Log(9, std::string(3000, 'm'), {});
  auto lines = r.rig.e->Contents().TaskLog("t", 100);
  ASSERT_TRUE(lines);
  std::vector<core::LogEntry> mine;
  for (const auto& l : *lines) {
    if (l.message == "hello" || l.level == "error") mine.push_back(l);
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].level, "info");
  EXPECT_EQ(mine[0].attrs.size(), 32u);
  // Cut to 1,024 bytes here, and the store keeps no more than that either.
  EXPECT_EQ(mine[0].attrs.begin()->second.substr(0, 1024), std::string(1024, 'v'));
  EXPECT_LE(mine[0].attrs.begin()->second.size(), 1024u + 3);
  EXPECT_EQ(mine[1].message, std::string(2048, 'm') + "…");
}

}  // namespace
}  // namespace dovrik::engine
