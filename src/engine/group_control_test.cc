#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;
using core::Status;

// A started engine with a group "crew"; main is stopped so that nothing runs by itself.
struct CrewRig {
  EngineHome home;
  std::unique_ptr<Engine> e;
  CrewRig() {
    home.StopMainQueue();
    e = home.NewEngine();
    EXPECT_TRUE(e->Start(Bg()));
    core::Group g;
    g.id = "crew";
    g.name = "Crew";
    EXPECT_TRUE(e->Queues().CreateGroup(g));
  }
  ~CrewRig() { (void)e->Close(); }

  core::Task Add(const std::string& name, bool start, std::vector<std::string> tags = {}) {
    core::AddRequest r;
    r.url = "http://127.0.0.1:9/" + name;
    r.group_id = "crew";
    r.start = start;
    r.tags = std::move(tags);
    auto t = e->Tasks().AddTask(Bg(), r);
    EXPECT_TRUE(t) << core::ErrorText(t);
    return t ? *t : core::Task{};
  }
  Status StatusOf(const core::TaskID& id) {
    auto t = e->Tasks().GetTask(id);
    EXPECT_TRUE(t) << core::ErrorText(t);
    return t ? t->status : Status::kFailed;
  }
};

TEST(GroupControl, PausingLeavesFinishedAndFinalizingTasksAlone) {
  CrewRig rig;
  auto queued = rig.Add("queued", true);
  auto done = rig.Add("done", false);
  auto en_done = T::Live(*rig.e, done.id);
  T::Change(*rig.e, *en_done, [](core::Task& t) { t.status = Status::kCompleted; });
  core::Task fin;
  fin.id = "finalizing";
  fin.url = "http://127.0.0.1:9/fin";
  fin.group_id = "crew";
  fin.status = Status::kProcessing;
  auto en_fin = T::AddLive(*rig.e, fin);
  auto run = T::Launch(*rig.e, en_fin, [](std::shared_ptr<RunCtl> run) { run->fctx.Wait(); });
  T::WithLock(*rig.e, [&] { run->processing = true; });

  ASSERT_EQ(rig.StatusOf(queued.id), Status::kQueued);
  ASSERT_TRUE(rig.e->Queues().PauseGroup("crew"));
  EXPECT_EQ(rig.StatusOf(queued.id), Status::kPaused);
  EXPECT_EQ(rig.StatusOf(done.id), Status::kCompleted);
  T::WithLock(*rig.e, [&] { EXPECT_EQ(run->reason, StopReason::kNone); });
  EXPECT_TRUE(core::Is(rig.e->Queues().PauseGroup("nope").error(), core::ErrGroupNotFound));

  T::WithLock(*rig.e, [&] { run->Stop(StopReason::kRestart); });
  EXPECT_TRUE(run->done->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST(GroupControl, ResumingLeavesTasksAwaitingConfirmationPaused) {
  CrewRig rig;
  auto plain = rig.Add("plain", false);
  auto confirm = rig.Add("confirm", false, {"confirm"});
  auto failed = rig.Add("failed", false);
  auto entry = T::Live(*rig.e, failed.id);
  T::Change(*rig.e, *entry, [](core::Task& t) { t.status = Status::kFailed; });
  ASSERT_TRUE(T::Flush(*rig.e));
  ASSERT_TRUE(rig.e->Queues().ResumeGroup("crew"));
  EXPECT_EQ(rig.StatusOf(plain.id), Status::kQueued);
  EXPECT_EQ(rig.StatusOf(confirm.id), Status::kPaused);
  EXPECT_EQ(rig.StatusOf(failed.id), Status::kQueued);
  EXPECT_TRUE(core::Is(rig.e->Queues().ResumeGroup("nope").error(), core::ErrGroupNotFound));
}

TEST(GroupControl, DeletingWithTheTasksKeepsTheirFiles) {
  CrewRig rig;
  auto a = rig.Add("a.bin", false);
  auto b = rig.Add("b.bin", false);
  std::filesystem::create_directories(a.dir);
  std::string file = a.dir + "/a.bin";
  std::ofstream(file) << "kept";
  auto sub = rig.e->Status().Events().Subscribe(64);
  ASSERT_TRUE(rig.e->Queues().DeleteGroup("crew", true));
  EXPECT_TRUE(std::filesystem::exists(file));
  for (const auto& id : {a.id, b.id}) {
    EXPECT_TRUE(core::Is(rig.home.store->Tasks().GetTask(Bg(), id).error(), core::ErrTaskNotFound));
    EXPECT_TRUE(core::Is(rig.e->Tasks().GetTask(id).error(), core::ErrTaskNotFound));
  }
  EXPECT_TRUE(
      core::Is(rig.home.store->Queues().GetGroup(Bg(), "crew").error(), core::ErrGroupNotFound));
  std::vector<std::string> types;
  for (const auto& ev : DrainEvents(sub, "")) {
    if (ev->type != core::kEventStats) types.push_back(std::string(ev->type));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"task.removed", "task.removed", "group.removed"}));
  sub.cancel();
}

}  // namespace
}  // namespace dovrik::engine
