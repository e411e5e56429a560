/*
 * Checks when a checkpointer saves and which of its two targets, the hand-over and the control
 * file, receives the state as each step fails. The fixture supplies a real part file and a clock
 * that moves on request, and it records the handed-over bytes. Each snapshot carries a different
 * progress figure, so a loaded control file tells which save wrote it.
 */
#include "segfile/checkpointer.h"

#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "segfile/files_testing.h"

namespace dovrik::segfile {
namespace {

using testing::TestDir;

struct Fixture {
  TestDir dir;
  core::FakeClock clock;
  std::unique_ptr<PartFile> pf;
  std::vector<std::string> persisted;
  core::Error persist_err;
  int snapshots = 0;
  bool give_none = false;

  Fixture() {
    // A failed creation leaves pf null, and the checkpointer would then skip the flush without
    // complaint; the first test asserts that the file is there.
    auto made = PartFile::Create(dir / "t.part", 1000, "sparse");
    if (made) pf = std::move(*made);
  }

  // The callbacks keep a pointer to this fixture, so it has to stay in place and outlive the
  // checkpointer.
  Checkpointer Make(std::string control) {
    return Checkpointer(
        pf.get(), std::move(control), std::chrono::milliseconds(500),
        [this]() -> std::optional<State> {
          ++snapshots;
          if (give_none) return std::nullopt;
          State s;
          s.size = 1000;
          // Progress grows with the count: the first snapshot reports 10 bytes done, the second
          // 20.
          s.segments = {{0, 1000, 10 * snapshots}};
          return s;
        },
        [this](std::string_view bytes) -> core::Result<void> {
          // Recorded before the failure is returned, so refused hand-overs count as well.
          persisted.emplace_back(bytes);
          if (persist_err) return core::Fail(persist_err);
          return {};
        },
        clock);
  }
};

TEST(Checkpointer, MaybeHonoursTheInterval) {
  Fixture f;
  ASSERT_NE(f.pf, nullptr);
  auto cp = f.Make(ControlPath(f.dir / "t.part"));
  EXPECT_EQ(cp.Maybe(), core::Result<bool>(true));
  EXPECT_EQ(cp.Maybe(), core::Result<bool>(false));
  f.clock.Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(cp.Maybe(), core::Result<bool>(false));
  // Completes the 500 ms exactly, which shows that a save is due at the interval and not only
  // beyond it.
  f.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cp.Maybe(), core::Result<bool>(true));
  EXPECT_EQ(f.persisted.size(), 2u);
  // The control file holds the same bytes as the last hand-over, stamped with the clock's time.
  EXPECT_EQ(testing::ReadAll(ControlPath(f.dir / "t.part")), f.persisted.back());
  auto loaded = LoadControlFile(ControlPath(f.dir / "t.part"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->updated_at, f.clock.Now());
  // Four calls made two snapshots, so the figure is 20; calls that are not due take none.
  EXPECT_EQ(loaded->segments[0].done, 20);
}

TEST(Checkpointer, PersistFailureStillWritesControlFile) {
  Fixture f;
  f.persist_err = core::Error::New("engine: the run of this task is over");
  auto cp = f.Make(ControlPath(f.dir / "t.part"));
  auto got = cp.Save();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "segfile: persist state: engine: the run of this task is over");
  EXPECT_TRUE(core::Is(got.error(), f.persist_err));
  EXPECT_TRUE(LoadControlFile(ControlPath(f.dir / "t.part")));
}

// The downloader removes the control file after a finished transfer: its last save writes the file
// only when the engine refused the state, and otherwise leaves the older file, which a restart
// ranks below the engine's later copy.
TEST(Checkpointer, FinishedSaveWritesTheControlFileOnlyWhenTheEngineRefused) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    Fixture f;
    const std::string control = ControlPath(f.dir / "t.part");
    auto cp = f.Make(control);
    ASSERT_TRUE(cp.Save());
    f.clock.Advance(std::chrono::seconds(1));
    if (refused) f.persist_err = core::Error::New("store: closed");
    EXPECT_EQ(bool(cp.SaveFinished()), !refused);
    ASSERT_EQ(f.persisted.size(), 2u);
    auto loaded = LoadControlFile(control);
    ASSERT_TRUE(loaded);
    // The first save wrote 10. A refused final save replaces it with 20, while one that was taken
    // leaves the 10 in the file.
    EXPECT_EQ(loaded->segments[0].done, refused ? 20 : 10);
  }
}

TEST(Checkpointer, FailedFlushSavesNothingAndWaitsAnInterval) {
  Fixture f;
  auto cp = f.Make(ControlPath(f.dir / "t.part"));
  // A closed part file makes the flush fail, which comes before both writes, so neither target may
  // show a trace.
  ASSERT_TRUE(f.pf->Close());
  auto tried = cp.Maybe();
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(), ErrPartFileClosed);
  EXPECT_TRUE(f.persisted.empty());
  EXPECT_FALSE(testing::PathExists(ControlPath(f.dir / "t.part")));
  EXPECT_EQ(cp.Maybe(), core::Result<bool>(false));  // the failed save counts as the last one
}

TEST(Checkpointer, NoSnapshotAndNoControlFile) {
  Fixture f;
  f.give_none = true;
  auto cp = f.Make("");
  // Having nothing to save is a success.
  EXPECT_TRUE(cp.Save());
  EXPECT_TRUE(f.persisted.empty());
  f.give_none = false;
  EXPECT_TRUE(cp.Save());
  EXPECT_EQ(f.persisted.size(), 1u);
  EXPECT_FALSE(testing::PathExists(ControlPath(f.dir / "t.part")));
}

TEST(Checkpointer, ControlFileFailureIsReported) {
  Fixture f;
  // A name of 300 characters exceeds what common file systems allow, so the write fails whatever
  // rights the test runs with.
  auto cp = f.Make(f.dir / "no/such/dir/../../../" + std::string(300, 'x') + "/c.json");
  auto got = cp.Save();
  ASSERT_FALSE(got);
  EXPECT_NE(core::As<core::TaskError>(got.error()), nullptr);
  // The hand-over comes first and is not undone by the control file's failure.
  EXPECT_EQ(f.persisted.size(), 1u);
}

}  // namespace
}  // namespace dovrik::segfile
