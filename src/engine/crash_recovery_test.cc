// Crash safety of placements and moves: a forked engine is killed with SIGKILL at each step of a
// placement or a move (and in the middle of a cross-volume copy), on one volume and across volumes
// (the main disk and /dev/shm); an engine started again over the same store must end with every
// file where it belongs, never losing or replacing one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "engine/completion_testing.h"
#include "engine/engine_testing.h"
#include "engine/move_journal.h"
#include "engine/placement.h"
#include "platform/fs.h"
#include "segfile/move.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

namespace fs = std::filesystem;
using C = CompletionTesting;
using T = EngineTesting;

constexpr std::string_view kMidCopy = "mid-copy";

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

[[noreturn]] void Die() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(99);
}

// Runs child in a forked process that must die by SIGKILL. The parent holds no store and no
// engine while it forks.
void RunChildUntilKilled(const std::function<void()>& child) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    child();
    ::_exit(3);  // the crash point was never reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Kills the process at point; at kMidCopy, the cross-volume copy writes half of the payload to
// the stage first.
void ArmCrash(Engine& e, std::string_view point) {
  C::SetStageHook(e, [point = std::string(point)](std::string_view p) {
    if (p == point) Die();
  });
  if (point == kMidCopy) {
    C::SetCopy(e,
               [](const core::Context&, const std::string& src,
                  const std::string& dst) -> core::Result<void> {
                 std::string data = platform::ReadFileLimited(src, 1 << 26).value();
                 (void)platform::WriteFileAtomic(dst, data.substr(0, data.size() / 2), 0600);
                 Die();
               });
  }
}

class PlacementCrash : public ::testing::Test {
 protected:
  std::string payload = [] {
    std::string s;
    for (int i = 0; i < 256 * 1024; ++i) s.push_back(static_cast<char>('a' + i % 23));
    return s;
  }();

  // Task t1 stored as interrupted while processing, its payload staged as temp/name.
  void SaveInterrupted(EngineHome& home, const std::string& dir, const std::string& temp,
                       const std::string& name) {
    fs::create_directories(temp);
    ASSERT_TRUE(platform::WriteFileAtomic(temp + "/" + name, payload, 0644));
    core::Task t;
    t.id = "t1";
    t.url = "http://127.0.0.1/" + name;
    t.queue_id = "main";
    t.status = core::Status::kProcessing;
    t.name = name;
    t.dir = dir;
    t.meta["engine.tempDir"] = temp;
    ASSERT_TRUE(home.OpenStore().Tasks().SaveTask(Bg(), t));
    // Each start queues the interrupted task again; a stopped queue keeps the scheduler from
    // running it beside the completion the test drives.
    home.StopMainQueue();
    home.store.reset();
  }
};

TEST_F(PlacementCrash, EveryCrashPointEndsWithThePayloadPlacedOnce) {
  struct Case {
    std::string_view point;
    bool cross;
    int copies_after;  // cross-volume copies made after the restart
  } cases[] = {
      {.point = kStageClaimRecorded, .cross = false, .copies_after = 0},
      {.point = kStageClaimed, .cross = false, .copies_after = 0},
      {.point = kStagePlacedRecorded, .cross = false, .copies_after = 0},
      {.point = kStageClaimRecorded, .cross = true, .copies_after = 1},
      {.point = kMidCopy, .cross = true, .copies_after = 1},
      {.point = kStageCopied, .cross = true, .copies_after = 0},
      {.point = kStageClaimed, .cross = true, .copies_after = 0},
      {.point = kStagePlacedRecorded, .cross = true, .copies_after = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.point, c.cross ? "across volumes" : "on one volume"));
    EngineHome home;
    platform::ScopedTempDir shm("dovrik-crash", "/dev/shm");
    ASSERT_FALSE(shm.Path().empty());
    std::string dir = home.tmp.Path("dl");
    std::string temp = c.cross ? shm.Path("t1") : dir + "/.dovrik/t1";
    home.tmp.Write("dl/file.bin", "theirs");
    std::string staged = temp + "/file.bin";
    ASSERT_NO_FATAL_FAILURE(SaveInterrupted(home, dir, temp, "file.bin"));

    RunChildUntilKilled([&] {
      auto e = home.NewEngine();
      if (!e->Start(Bg())) return;
      ArmCrash(*e, c.point);
      C::Run(*e, T::Live(*e, "t1"), temp, core::JobResult{.files = {staged}, .staged = true});
    });

    // The restart.
    auto e = home.NewEngine();
    ASSERT_TRUE(e->Start(Bg()));
    int copies = 0;
    C::SetCopy(*e, [&](const core::Context& ctx, const std::string& src, const std::string& dst) {
      ++copies;
      return segfile::CopyFile(ctx, src, dst);
    });
    auto live = T::Live(*e, "t1");
    ASSERT_NE(live, nullptr);
    auto out = C::Run(*e, live, temp, std::nullopt, /*resume=*/true);
    EXPECT_TRUE(out.finalized) << "the payload would have been downloaded again";

    core::Task done = e->Tasks().GetTask("t1").value();
    EXPECT_EQ(done.status, core::Status::kCompleted);
    EXPECT_EQ(done.path, dir + "/file (1).bin");
    EXPECT_EQ(ReadAll(dir + "/file (1).bin"), payload);
    EXPECT_EQ(ReadAll(dir + "/file.bin"), "theirs");
    EXPECT_EQ(Names(dir), (std::set<std::string>{"file.bin", "file (1).bin"}));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(copies, c.copies_after);
    EXPECT_FALSE(done.meta.contains("engine.placing"));
  }
}

// A finalizer that runs fn.
class StepFinalizer final : public core::Finalizer {
 public:
  using Fn = std::function<void(core::Task&, core::FinalizeContext&)>;
  StepFinalizer(int order, Fn fn) : order_(order), fn_(std::move(fn)) {}
  core::Result<void> Finalize(const core::Context&, core::Task& task,
                              core::FinalizeContext& finalize_ctx) override {
    fn_(task, finalize_ctx);
    return {};
  }
  std::string Name() const override { return "step"; }
  int Order() const override { return order_; }

 private:
  int order_;
  Fn fn_;
};

// The placed payload is stored with the final status: a crash while the finalizers run leaves the
// placing record, or, once a finalizer moved the payload, the placed record. Either way the restart
// finalizes the payload again, never downloads it, and keeps what the run learned before the move.
TEST_F(PlacementCrash, ACrashAmongTheFinalizersFinalizesThePlacedPayloadAgain) {
  struct Case {
    std::string_view name;
    bool moves;  // a finalizer moves the payload before the crash
  } cases[] = {
      {.name = "in the first finalizer", .moves = false},
      {.name = "after a finalizer moved the payload", .moves = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHome home;
    std::string dir = home.tmp.Path("dl");
    std::string temp = dir + "/.dovrik/t1";
    std::string staged = temp + "/download";
    std::string placed = dir + "/payload.bin";
    std::string moved = dir + "/moved.bin";
    ASSERT_NO_FATAL_FAILURE(SaveInterrupted(home, dir, temp, "download"));

    RunChildUntilKilled([&] {
      auto e = home.NewEngine();
      if (!e->Start(Bg())) return;
      e->Hooks().AddFinalizer(std::make_shared<StepFinalizer>(
          100, [&](core::Task& task, core::FinalizeContext& finalize_ctx) {
            if (!c.moves) Die();
            if (::rename(placed.c_str(), moved.c_str()) != 0) return;
            task.path = moved;
            finalize_ctx.files = {moved};
          }));
      e->Hooks().AddFinalizer(
          std::make_shared<StepFinalizer>(200, [](core::Task&, core::FinalizeContext&) { Die(); }));
      C::Run(*e, T::Live(*e, "t1"), temp,
             core::JobResult{.files = {staged},
                             .staged = true,
                             .meta = {{"origin", "mirror"}},
                             .name = "payload.bin"});
    });

    auto e = home.NewEngine();
    ASSERT_TRUE(e->Start(Bg()));
    int calls = 0;
    e->Hooks().AddFinalizer(std::make_shared<StepFinalizer>(
        100, [&](core::Task&, core::FinalizeContext&) { ++calls; }));
    auto live = T::Live(*e, "t1");
    ASSERT_NE(live, nullptr);
    auto out = C::Run(*e, live, temp, std::nullopt, /*resume=*/true);
    EXPECT_TRUE(out.finalized) << "the payload would have been downloaded again";
    EXPECT_EQ(calls, 1);

    core::Task done = e->Tasks().GetTask("t1").value();
    EXPECT_EQ(done.status, core::Status::kCompleted);
    EXPECT_EQ(done.meta["origin"], "mirror");
    EXPECT_FALSE(done.meta.contains("engine.placing"));
    EXPECT_FALSE(done.meta.contains("engine.placed"));
    EXPECT_FALSE(fs::exists(temp));
    if (c.moves) {
      EXPECT_EQ(ReadAll(moved), payload);
      EXPECT_EQ(Names(dir), (std::set<std::string>{"moved.bin"}));
    } else {
      EXPECT_EQ(done.path, placed);
      EXPECT_EQ(done.name, "payload.bin");
      EXPECT_EQ(ReadAll(placed), payload);
      EXPECT_EQ(Names(dir), (std::set<std::string>{"payload.bin"}));
    }
  }
}

// A completed task whose folder album moves from a/ to b/ (b on /dev/shm across volumes).
TEST(MoveCrash, EveryCrashPointFinishesOrUndoesTheMove) {
  constexpr std::string_view kMoved = "moved";          // the move is done, the task not stored
  constexpr std::string_view kPersisted = "persisted";  // the task stored, the journal not dropped
  struct Case {
    std::string_view point;
    bool cross;
    bool completed;
    const char* log;  // the engine's line at the restart, or none
  } cases[] = {
      {.point = kStageJournalWritten,
       .cross = false,
       .completed = false,
       .log = "an interrupted move was undone"},
      {.point = kMoved,
       .cross = false,
       .completed = true,
       .log = "an interrupted move was completed"},
      {.point = kPersisted, .cross = false, .completed = true, .log = nullptr},
      {.point = kStageJournalWritten,
       .cross = true,
       .completed = false,
       .log = "an interrupted move was undone"},
      {.point = kMidCopy,
       .cross = true,
       .completed = false,
       .log = "an interrupted move was undone"},
      {.point = kStageJournalCopied,
       .cross = true,
       .completed = false,
       .log = "an interrupted move was undone"},
      {.point = kStageJournalClaimed,
       .cross = true,
       .completed = true,
       .log = "an interrupted move was completed"},
      {.point = kMoved,
       .cross = true,
       .completed = true,
       .log = "an interrupted move was completed"},
      {.point = kPersisted, .cross = true, .completed = true, .log = nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.point, c.cross ? "across volumes" : "on one volume"));
    EngineHome home;
    platform::ScopedTempDir shm("dovrik-crash", "/dev/shm");
    std::string a = home.tmp.Path("a");
    std::string b = c.cross ? shm.Path("b") : home.tmp.Path("b");
    fs::create_directories(b);
    home.tmp.Write("a/album/one.mp3", std::string(100000, '1'));
    home.tmp.Write("a/album/cd2/two.mp3", std::string(50000, '2'));
    core::Task t = AlbumTask(a);
    ASSERT_TRUE(home.OpenStore().Tasks().SaveTask(Bg(), t));
    home.store.reset();
    MoveRecord rec{.task = "t1",
                   .from = a + "/album",
                   .to = b + "/album",
                   .stage = b + "/.dovrik-move-t1",
                   .dir = b,
                   .name = "album",
                   .output = true};

    RunChildUntilKilled([&] {
      auto e = home.NewEngine();
      if (!e->Start(Bg())) return;
      if (c.point == kMidCopy) {
        // The copy of the first file into the stage is under way.
        C::SetStageHook(*e, [&](std::string_view p) {
          if (p != kStageJournalWritten) return;
          (void)platform::MakeDirs(rec.stage + "/cd2", 0755);
          (void)platform::WriteFileAtomic(rec.stage + "/one.mp3", std::string(1000, '1'), 0644);
          Die();
        });
      } else {
        ArmCrash(*e, c.point);
      }
      if (!C::Relocate(*e, rec)) return;
      if (c.point == kMoved) Die();
      auto stored = home.store->Tasks().GetTask(Bg(), "t1");
      if (!stored) return;
      stored->dir = b;
      stored->path = b + "/album";
      stored->files = {b + "/album/one.mp3", b + "/album/cd2/two.mp3"};
      if (!home.store->Tasks().SaveTask(Bg(), *stored)) return;
      Die();
    });

    auto e = home.NewEngine();
    ASSERT_TRUE(e->Start(Bg()));
    core::Task after = e->Tasks().GetTask("t1").value();
    std::string where = c.completed ? b : a;
    std::string gone = c.completed ? a : b;
    EXPECT_EQ(after.path, where + "/album");
    EXPECT_EQ(after.dir, where);
    EXPECT_EQ(after.files,
              (std::vector<std::string>{where + "/album/one.mp3", where + "/album/cd2/two.mp3"}));
    EXPECT_EQ(ReadAll(where + "/album/one.mp3"), std::string(100000, '1'));
    EXPECT_EQ(ReadAll(where + "/album/cd2/two.mp3"), std::string(50000, '2'));
    EXPECT_FALSE(fs::exists(gone + "/album"));
    EXPECT_FALSE(fs::exists(rec.stage));
    EXPECT_FALSE(fs::exists(home.paths.data + "/moves/t1.json"));
    for (const char* line :
         {"an interrupted move was undone", "an interrupted move was completed"}) {
      EXPECT_EQ(home.LogCount(line), c.log && std::string_view(c.log) == line ? 1u : 0u) << line;
    }
  }
}

}  // namespace
}  // namespace dovrik::engine
