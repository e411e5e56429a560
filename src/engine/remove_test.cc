/*
 * Runs RemoveTask against a real engine, store and temporary folder, and checks what is left on
 * disk, in the store, in memory and among the events. A table covers the combinations of deleting
 * files, using the trash and keeping history. The other tests cover the limits of deletion: paths
 * outside the task's folder, links, folders the download did not make, shared working folders and
 * files of a skipped collision. The last one removes a task while it is running.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/errors.h"
#include "engine/completion_testing.h"
#include "engine/control_testing.h"
#include "engine/run_testing.h"
#include "store/store.h"
#include "support/wait.h"

namespace dovrik::engine {
namespace {

namespace fs = std::filesystem;
using core::Status;

// Stands in for the trash. It records the paths it is given but leaves the files where they are,
// so a trashed file still exists on disk in these tests. With fail set it returns that error and
// records nothing. The handler captures this, so the spy must outlive every call to it.
struct TrashSpy {
  std::mutex mu;
  std::vector<std::string> paths;
  core::Error fail;
  TrashHandler Handler() {
    return [this](const core::Context&, const std::vector<std::string>& p,
                  const core::Task& task) -> core::Result<void> {
      EXPECT_EQ(task.secrets, nullptr) << "the handler gets the public copy";
      std::lock_guard lock(mu);
      if (fail) return core::Fail(fail);
      paths.insert(paths.end(), p.begin(), p.end());
      return {};
    };
  }
};

// Drains what is waiting in the subscription and counts the matching events. Events of other types
// are discarded too, so a second call on the same subscription would not see them.
size_t Events(core::Subscription& sub, std::string_view type) {
  size_t n = 0;
  while (auto ev = sub.events->TryReceive()) n += (*ev)->type == type;
  return n;
}

// Each row gets a fresh engine and store, so no row depends on another. The stored task has a
// payload file, a working folder, a torrent document and saved state, which lets each be checked
// on its own.
TEST(Remove, OptionsTable) {
  struct Row {
    const char* name;
    Status status;
    core::RemoveOptions opts;
    bool handler = false;
    bool record_kept;
    Status want = Status::kPaused;
    bool files_gone;
    bool trashed = false;
    const char* event;
  } rows[] = {
      {.name = "none", .status = Status::kPaused, .opts = {}, .record_kept = false,
       .files_gone = false, .event = "task.removed"},
      {.name = "deleteFiles", .status = Status::kPaused, .opts = {.delete_files = true},
       .record_kept = false, .files_gone = true, .event = "task.removed"},
      {.name = "deleteFiles trash", .status = Status::kPaused,
       .opts = {.delete_files = true, .trash = true}, .handler = true, .record_kept = false,
       .files_gone = false, .trashed = true, .event = "task.removed"},
      {.name = "keepHistory queued", .status = Status::kQueued, .opts = {.keep_history = true},
       .record_kept = true, .want = Status::kPaused, .files_gone = false, .event = "task.updated"},
      {.name = "keepHistory completed", .status = Status::kCompleted,
       .opts = {.keep_history = true}, .record_kept = true, .want = Status::kCompleted,
       .files_gone = false, .event = "task.updated"},
      {.name = "keepHistory deleteFiles", .status = Status::kFailed,
       .opts = {.delete_files = true, .keep_history = true}, .record_kept = true,
       .want = Status::kFailed, .files_gone = true, .event = "task.updated"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineHome home;
    auto e = home.NewEngine();
    TrashSpy spy;
    if (row.handler) e->Hooks().SetTrashHandler(spy.Handler());
    std::string dir = home.tmp.Path("dl");
    std::string file = home.tmp.Write("dl/t1.bin", "data");
    std::string temp = dir + "/.dovrik/t1";
    fs::create_directories(temp);
    std::string torrent = home.tmp.Write("data/torrents/t1.torrent", "d4:infoe");
    core::Task t = StoredTask("t1", dir);
    t.status = row.status;
    t.files = {file};
    t.path = file;
    t.downloaded = 4;
    t.meta["engine.tempDir"] = temp;
    t.meta["torrentFile"] = torrent;
    Keep(*e, *home.store, t);
    ASSERT_TRUE(home.store->Values().SaveState(Bg(), "t1", B("state")));
    // Subscribed after the task is stored, so only events from the removal on are counted.
    auto sub = e->Status().Events().Subscribe(64);

    ASSERT_TRUE(e->Tasks().RemoveTask("t1", row.opts));
    EXPECT_EQ(fs::exists(file), !row.files_gone);
    // The working folder depends on delete_files alone. In the trash row it is gone as well,
    // though the handler is given only the payload file.
    EXPECT_EQ(fs::exists(temp), !row.opts.delete_files)
        << "the temporary folder goes with the files";
    EXPECT_EQ(spy.paths, row.trashed ? std::vector<std::string>{file} : std::vector<std::string>{});
    EXPECT_EQ(Events(sub, row.event), 1u);
    EXPECT_EQ(fs::exists(torrent), row.record_kept) << "the document copy goes with the record";
    auto stored = home.store->Tasks().GetTask(Bg(), "t1");
    ASSERT_EQ(stored.has_value(), row.record_kept);
    if (row.record_kept) {
      EXPECT_TRUE(stored->archived);
      EXPECT_EQ(stored->status, row.want);
      // With history kept and files deleted, the record stays but forgets its files, its progress
      // and its saved state, so it does not claim data that is no longer there. Without deletion
      // all three remain.
      EXPECT_EQ(stored->files.empty(), row.opts.delete_files);
      EXPECT_EQ(stored->downloaded, row.opts.delete_files ? 0 : 4);
      auto state = home.store->Values().LoadState(Bg(), "t1").value();
      EXPECT_EQ(state.has_value(), !row.opts.delete_files);
    } else {
      EXPECT_TRUE(core::Is(stored.error(), core::ErrTaskNotFound));
      // A second removal must fail as not found rather than succeed quietly.
      auto again = e->Tasks().RemoveTask("t1", {});
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), "task not found: t1");
    }
    // A kept record stays live only while its status is not terminal: the queued row ends paused
    // and is still live, while the completed and failed rows are not.
    EXPECT_EQ(EngineTesting::Live(*e, "t1") == nullptr,
              !row.record_kept || core::IsTerminal(row.want));
  }
}

// Only what lies inside the task's folder, reached without a link, and only folders the download
// made, are deleted; emptied subfolders go, the task's folder stays.
TEST(Remove, DeletesNothingOutsideTheFolder) {
  EngineHome home;
  auto e = home.NewEngine();
  std::string dir = home.tmp.Path("dl");
  std::string outside = home.tmp.Path("outside");
  home.tmp.Write("outside/secret.txt", "theirs");
  home.tmp.Write("outside/lone.txt", "theirs");
  std::string nested = home.tmp.Write("dl/a/b.bin", "ours");
  std::string kept_neighbour = home.tmp.Write("dl/c/keep.txt", "theirs");
  std::string ours_in_c = home.tmp.Write("dl/c/ours.bin", "ours");
  home.tmp.Write("dl/existing/old.txt", "theirs");
  home.tmp.Write("dl/owned/part1.bin", "ours");
  // Two kinds of link inside the task's folder, one to a folder and one to a file, both leading to
  // data that must survive.
  fs::create_symlink(outside, dir + "/link");
  fs::create_symlink(outside + "/lone.txt", dir + "/lone-link");

  core::Task t = StoredTask("t1", dir);
  t.status = Status::kCompleted;
  // Mixes the task's own files with entries that must not cause harm: a missing file, an outside
  // file named directly and through "..", a file reached through a linked folder, the links
  // themselves, a folder that was there before, the download folder itself and a relative path.
  t.files = {nested,
             ours_in_c,
             dir + "/missing.bin",
             outside + "/lone.txt",
             dir + "/../outside/lone.txt",
             dir + "/link/secret.txt",
             dir + "/link",
             dir + "/lone-link",
             dir + "/existing",
             dir + "/owned",
             dir,
             "relative.bin"};
  // Only "owned" is recorded as made by the download. "existing" is listed in files just the same
  // but lacks this mark, so its contents stay.
  t.meta["files.ownedDirs"] = dir + "/owned";
  Keep(*e, *home.store, t);

  ASSERT_TRUE(e->Tasks().RemoveTask("t1", {.delete_files = true}));
  EXPECT_EQ(ReadAll(outside + "/secret.txt"), "theirs");
  EXPECT_EQ(ReadAll(outside + "/lone.txt"), "theirs");
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_FALSE(fs::exists(dir + "/a")) << "an emptied subfolder goes";
  EXPECT_FALSE(fs::exists(ours_in_c));
  EXPECT_TRUE(fs::exists(kept_neighbour)) << "a folder still holding files stays";
  // Looks at the link itself; a plain exists follows it and would answer for the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/link"))) << "a link goes, not its target";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/lone-link")));
  EXPECT_EQ(ReadAll(dir + "/existing/old.txt"), "theirs");
  EXPECT_FALSE(fs::exists(dir + "/owned"));
  EXPECT_TRUE(fs::is_directory(dir));
  // The record is gone with its task log; warnings of a task log reach the engine log too.
  EXPECT_GE(home.LogCount("a folder the download did not create is kept"), 1u);
}

// A completed task's working folder, no longer named by the task, goes with its files, and the
// ".dovrik" folder above it once nothing else is in it.
TEST(Remove, TheWorkingFolderOfACompletedTaskGoesWithItsFiles) {
  EngineHome home;
  auto e = home.NewEngine();
  std::string dir = home.tmp.Path("dl");
  std::string file = home.tmp.Write("dl/done.bin", "ours");
  // Neither task names its working folder in its meta, so the removal has to find it from the
  // download folder and the task's id.
  fs::create_directories(dir + "/.dovrik/t1");
  fs::create_directories(dir + "/.dovrik/t2");
  for (const char* id : {"t1", "t2"}) {
    core::Task t = StoredTask(id, dir);
    t.status = Status::kCompleted;
    // Only t1 has a payload file; t2 shows that the working folder goes even when there are no
    // files to delete.
    if (std::string(id) == "t1") t.files = {file};
    Keep(*e, *home.store, t);
  }
  ASSERT_TRUE(e->Tasks().RemoveTask("t1", {.delete_files = true}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir + "/.dovrik/t1"));
  EXPECT_TRUE(fs::exists(dir + "/.dovrik/t2")) << "another task's folder stays";
  // Removing t2 empties ".dovrik", which could not go before because t2's folder was still in it.
  ASSERT_TRUE(e->Tasks().RemoveTask("t2", {.delete_files = true}));
  EXPECT_FALSE(fs::exists(dir + "/.dovrik"));
  EXPECT_TRUE(fs::is_directory(dir)) << "the download folder is the user's";
}

TEST(Remove, SkippedCollisionKeepsTheFileAndTrashNeedsAHandler) {
  EngineHome home;
  auto e = home.NewEngine();
  std::string dir = home.tmp.Path("dl");
  std::string file = home.tmp.Write("dl/t1.bin", "theirs");
  std::string temp = dir + "/.dovrik/t1";
  fs::create_directories(temp);
  core::Task t = StoredTask("t1", dir);
  t.status = Status::kCompleted;
  t.path = file;
  // The warning says the file at path belongs to someone else, so the removal drops the working
  // folder and the task but leaves that file. It succeeds with trash asked for and no handler set,
  // unlike the removal of t2 below.
  t.warnings = {"collision_skipped"};
  t.meta["engine.tempDir"] = temp;
  Keep(*e, *home.store, t);
  ASSERT_TRUE(e->Tasks().RemoveTask("t1", {.delete_files = true, .trash = true}));
  EXPECT_EQ(ReadAll(file), "theirs");
  EXPECT_FALSE(fs::exists(temp));

  // Without a trash handler a removal to the trash deletes nothing and keeps the task.
  core::Task u = StoredTask("t2", dir);
  u.status = Status::kActive;
  std::string ours = home.tmp.Write("dl/t2.bin", "ours");
  u.files = {ours};
  Keep(*e, *home.store, u);
  auto r = e->Tasks().RemoveTask("t2", {.delete_files = true, .trash = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrFeatureNotAvailable));
  EXPECT_EQ(ReadAll(ours), "ours");
  EXPECT_EQ(e->Tasks().GetTask("t2").value().status, Status::kPaused) << "parked, not left active";

  // A failing handler is reported as such.
  TrashSpy spy;
  spy.fail = core::Error::New("trash full");
  e->Hooks().SetTrashHandler(spy.Handler());
  // The task survived the failed attempt above, so the same removal can be tried again, this time
  // with a handler that fails.
  r = e->Tasks().RemoveTask("t2", {.delete_files = true, .trash = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "move to trash: trash full");
  // A failed move to the trash keeps the task, so the user can still try again.
  EXPECT_TRUE(e->Tasks().GetTask("t2"));
}

// The run given to the rig goes on until it is stopped, so the removal cannot succeed merely
// because the task had ended by itself.
TEST(Remove, RunningTaskIsStoppedFirst) {
  RunRig rig(UntilStopped);
  auto entry = rig.Add(StoredTask("t1", rig.home.tmp.Path("dl")));
  EngineTesting::Pass(*rig.e);
  // Waits for the run to start; otherwise the removal might meet a task that is not running yet
  // and prove nothing about stopping it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.Running(entry); }));
  ASSERT_TRUE(rig.e->Tasks().RemoveTask("t1", {}));
  // Checked without waiting: by the time RemoveTask returns, the run must already have ended.
  EXPECT_FALSE(rig.Running(entry));
  EXPECT_EQ(EngineTesting::Live(*rig.e, "t1"), nullptr);
  EXPECT_TRUE(core::Is(rig.e->Tasks().GetTask("t1").error(), core::ErrTaskNotFound));
  // The run's ending wrote nothing back.
  (void)EngineTesting::Flush(*rig.e);
  // Checked again after the flush, when a late save from the stopped run would have brought the
  // record back.
  EXPECT_TRUE(core::Is(rig.home.store->Tasks().GetTask(Bg(), "t1").error(), core::ErrTaskNotFound));
}

}  // namespace
}  // namespace dovrik::engine
