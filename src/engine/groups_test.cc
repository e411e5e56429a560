#include <gtest/gtest.h>


#include "core/errors.h"
#include "core/json.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"

namespace dovrik::engine {
namespace {

using T = EngineTesting;
using core::Status;

struct GroupRig {
  EngineHome home;
  std::unique_ptr<Engine> e;
  GroupRig() {
    home.StopMainQueue();
    e = home.NewEngine();
    EXPECT_TRUE(e->Start(Bg()));
  }
  ~GroupRig() { (void)e->Close(); }

  core::Task AddTo(const std::string& group, const std::string& url, int64_t size = 0) {
    core::AddRequest r;
    r.url = url;
    r.group_id = group;
    r.size = size;
    r.start = false;
    auto t = e->Tasks().AddTask(Bg(), r);
    EXPECT_TRUE(t) << core::ErrorText(t);
    return t ? *t : core::Task{};
  }
  core::Group Listed(const std::string& id) {
    auto all = e->Queues().ListGroups();
    EXPECT_TRUE(all) << core::ErrorText(all);
    for (auto& g : *all) {
      if (g.id == id) return g;
    }
    ADD_FAILURE() << "no group " << id;
    return {};
  }
};

core::Group NamedGroup(std::string id, std::string name = "G") {
  core::Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  return g;
}

// The totals as one comparable row: total, completed, active, failed, size, downloaded.
std::array<int64_t, 6> Totals(const core::Group& g) {
  return {g.total, g.completed, g.active, g.failed, g.size, g.downloaded};
}

TEST(Groups, CreateChecksEveryMember) {
  GroupRig rig;
  struct Row {
    const char* name;
    std::function<void(core::Group&)> set;
    std::string field;  // empty: accepted; "!queue": the queue-not-found error
    std::string message;
  } rows[] = {
      {"name 256 bytes", [](auto& g) { g.name = std::string(256, 'n'); }, "", ""},
      {"name 257 bytes", [](auto& g) { g.name = std::string(257, 'n'); }, "name",
       "longer than 256 bytes"},
      {"blank name", [](auto& g) { g.name = " \t"; }, "name", "a group name is required"},
      {"relative dir", [](auto& g) { g.dir = "x/y"; }, "dir", "must be an absolute path"},
      {"unknown queue", [](auto& g) { g.queue_id = "nowhere"; }, "!queue",
       "queue not found: nowhere"},
      {"template 512 bytes", [](auto& g) { g.naming_template = std::string(512, 't'); }, "", ""},
      {"template 513 bytes", [](auto& g) { g.naming_template = std::string(513, 't'); },
       "namingTemplate", "longer than 512 bytes"},
      {"bad id", [](auto& g) { g.id = "a:b"; }, "id",
       "letters, digits, '-', '_' and '.' only (at most 64)"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Group g = NamedGroup("g" + std::to_string(n++));
    row.set(g);
    auto made = rig.e->Queues().CreateGroup(g);
    if (row.field.empty()) {
      EXPECT_TRUE(made) << core::ErrorText(made);
    } else if (row.field == "!queue") {
      ASSERT_FALSE(made);
      EXPECT_TRUE(core::Is(made.error(), core::ErrQueueNotFound));
      EXPECT_EQ(core::As<core::ValidationError>(made.error()), nullptr);
      EXPECT_EQ(made.error().Message(), row.message);
    } else {
      ASSERT_FALSE(made);
      auto v = core::As<core::ValidationError>(made.error());
      ASSERT_NE(v, nullptr) << made.error().Message();
      EXPECT_EQ(v->field, row.field);
      EXPECT_EQ(v->message, row.message);
    }
  }
}

TEST(Groups, CreateTrimsTheQueueAndRefusesAUsedId) {
  GroupRig rig;
  auto sub = rig.e->Status().Events().Subscribe(64);
  core::Group g = NamedGroup("", " Batch ");
  g.queue_id = "  main ";
  auto made = rig.e->Queues().CreateGroup(g);
  ASSERT_TRUE(made) << core::ErrorText(made);
  EXPECT_EQ(made->id.size(), 20u);
  EXPECT_EQ(made->queue_id, "main");
  EXPECT_EQ(made->name, "Batch");
  auto evs = DrainEvents(sub, "group.");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ((*evs[0]->data)["name"], "Batch");

  auto again = rig.e->Queues().CreateGroup(NamedGroup(made->id, "Other"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), core::ErrConflict));
  EXPECT_EQ(again.error().Message(), "conflict: group " + made->id + " already exists");
  EXPECT_EQ(rig.home.store->Queues().GetGroup(Bg(), made->id)->name, "Batch");

  core::GroupPatch patch;
  patch.queue_id = "";
  patch.name = "Renamed";
  auto changed = rig.e->Queues().UpdateGroup(made->id, patch);
  ASSERT_TRUE(changed) << core::ErrorText(changed);
  EXPECT_EQ(changed->queue_id, "");
  EXPECT_EQ(changed->name, "Renamed");
  auto absent = rig.e->Queues().UpdateGroup("nope", patch);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "group not found: nope");
  sub.cancel();
}

TEST(Groups, TotalsFollowLiveTasksBeforeTheyAreStored) {
  GroupRig rig;
  ASSERT_TRUE(rig.e->Queues().CreateGroup(NamedGroup("batch")));
  auto a = rig.AddTo("batch", "http://127.0.0.1:9/a", 1000);
  auto b = rig.AddTo("batch", "http://127.0.0.1:9/b");  // size not known: -1
  EXPECT_EQ(Totals(rig.Listed("batch")), (std::array<int64_t, 6>{2, 0, 0, 0, 1000, 0}));

  auto entry = T::Live(*rig.e, a.id);
  ASSERT_NE(entry, nullptr);
  T::Change(*rig.e, *entry, [](core::Task& t) {
    t.status = Status::kActive;
    t.downloaded = 400;
  });
  EXPECT_EQ(Totals(rig.Listed("batch")), (std::array<int64_t, 6>{2, 0, 1, 0, 1000, 400}));
  T::Change(*rig.e, *entry, [](core::Task& t) {
    t.status = Status::kCompleted;
    t.downloaded = 1000;
  });
  auto enb = T::Live(*rig.e, b.id);
  T::Change(*rig.e, *enb, [](core::Task& t) { t.status = Status::kFailed; });
  EXPECT_EQ(Totals(rig.Listed("batch")), (std::array<int64_t, 6>{2, 1, 0, 1, 1000, 1000}));
  ASSERT_TRUE(T::Flush(*rig.e));
  EXPECT_EQ(Totals(rig.Listed("batch")), (std::array<int64_t, 6>{2, 1, 0, 1, 1000, 1000}));
}

TEST(Groups, DeletingWithoutTasksLeavesThemOutsideAnyGroup) {
  GroupRig rig;
  ASSERT_TRUE(rig.e->Queues().CreateGroup(NamedGroup("gone")));
  auto live = rig.AddTo("gone", "http://127.0.0.1:9/live");
  core::Task stored;
  stored.id = "stored-in-group";
  stored.url = "http://127.0.0.1:9/stored";
  stored.group_id = "gone";
  stored.status = Status::kCompleted;
  ASSERT_TRUE(rig.home.store->Tasks().SaveTask(Bg(), stored));
  EXPECT_EQ(rig.Listed("gone").total, 2);

  auto sub = rig.e->Status().Events().Subscribe(64);
  ASSERT_TRUE(rig.e->Queues().DeleteGroup("gone", false));
  std::vector<std::string> types;
  for (const auto& ev : DrainEvents(sub, "")) {
    if (ev->type == core::kEventStats) continue;
    types.push_back(std::string(ev->type));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"task.updated", "group.removed"}));
  EXPECT_EQ(rig.e->Tasks().GetTask(live.id)->group_id, "");
  EXPECT_EQ(rig.home.store->Tasks().GetTask(Bg(), "stored-in-group")->group_id, "");
  EXPECT_TRUE(
      core::Is(rig.home.store->Queues().GetGroup(Bg(), "gone").error(), core::ErrGroupNotFound));
  EXPECT_TRUE(core::Is(rig.e->Queues().DeleteGroup("gone", false).error(), core::ErrGroupNotFound));
  // A new group of the same id does not count the tasks that left.
  ASSERT_TRUE(rig.e->Queues().CreateGroup(NamedGroup("gone")));
  EXPECT_EQ(rig.Listed("gone").total, 0);
  sub.cancel();
}

}  // namespace
}  // namespace dovrik::engine
