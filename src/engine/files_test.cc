#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "core/errors.h"
#include "engine/completion_testing.h"
#include "engine/control_testing.h"
#include "engine/run_testing.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

namespace fs = std::filesystem;
using core::Status;

// A torrent downloader that lists and selects files as a test says.
class SelectingDownloader final : public core::Downloader,
                                  public core::FileSelector,
                                  public core::OutputLister {
 public:
  bool CanHandle(const core::Task& t) const override { return t.kind == core::Kind::kTorrent; }
  std::string Name() const override { return "selecting"; }
  core::Result<core::ProbeResult> Probe(const core::Context&, const core::Env&,
                                        const core::ProbeRequest&) override {
    return core::Fail(core::Error::New("no probe"));
  }
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override {
    return UntilStopped(ctx, job);
  }
  core::Result<void> SetTaskFiles(const core::Context&, const core::Task& task,
                                  const std::vector<core::FileSelection>& selection) override {
    if (panic) throw std::runtime_error("boom");
    EXPECT_EQ(task.secrets, nullptr);
    selections += static_cast<int>(selection.size());
    return {};
  }
  core::Result<std::vector<core::TaskFile>> TaskFiles(const core::Context&,
                                                      const core::Task&) override {
    files_asked.fetch_add(1);
    if (panic) throw std::runtime_error("boom");
    return listed;
  }
  core::Result<std::vector<core::TaskFile>> TaskOutputs(const core::Context&,
                                                        const core::Task&) override {
    outputs_asked.fetch_add(1);
    return outputs;
  }

  std::atomic<bool> panic{false};
  std::atomic<int> selections{0};
  std::atomic<int> files_asked{0};
  std::atomic<int> outputs_asked{0};
  std::vector<core::TaskFile> listed{{.index = 0, .path = "show/ep1.mkv", .selected = true},
                                     {.index = 1, .path = "show/ep2.mkv", .selected = false}};
  std::vector<core::TaskFile> outputs{{.index = 0, .path = "show/ep1.mkv"},
                                      {.index = 1, .path = "../escape.mkv"}};
};

TEST(TaskFiles, RecordedFilesOfAFinishedDownload) {
  EngineHome home;
  auto e = home.NewEngine();
  std::string dir = home.tmp.Path("dl");
  std::string file = home.tmp.Write("dl/t1.bin", "12345");
  core::Task t = StoredTask("t1", dir);
  t.status = Status::kCompleted;
  t.path = file;
  t.priority = 2;
  Keep(*e, *home.store, t);
  auto files = e->Contents().TaskFiles("t1").value();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].index, 0);
  EXPECT_EQ(files[0].path, "t1.bin");
  EXPECT_EQ(files[0].size, 5);
  EXPECT_EQ(files[0].downloaded, 5);
  EXPECT_EQ(files[0].priority, 2);
  EXPECT_TRUE(files[0].selected);

  // Outside the folder the path stays as recorded; a file that is gone is listed with size 0.
  core::Task u = StoredTask("t2", dir);
  u.status = Status::kPaused;
  u.files = {home.tmp.Write("elsewhere/x.bin", "1"), dir + "/gone.bin"};
  Keep(*e, *home.store, u);
  files = e->Contents().TaskOutputs("t2").value();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, u.files[0]);
  EXPECT_EQ(files[0].downloaded, 0);
  EXPECT_EQ(files[1].path, "gone.bin");
  EXPECT_EQ(files[1].size, 0);
  EXPECT_TRUE(core::Is(e->Contents().TaskFiles("nope").error(), core::ErrTaskNotFound));
}

TEST(TaskFiles, SelectionGoesToTheDownloader) {
  EngineHome home;
  auto e = home.NewEngine();
  auto downloader = std::make_shared<SelectingDownloader>();
  e->Hooks().RegisterDownloader(downloader);
  std::string dir = home.tmp.Path("dl");
  Keep(*e, *home.store, StoredTask("http", dir));
  core::Task t = StoredTask("tor", dir);
  t.kind = core::Kind::kTorrent;
  t.status = Status::kPaused;
  Keep(*e, *home.store, t);

  struct Row {
    const char* name;
    std::vector<core::FileSelection> sel;
    std::string field;
    std::string message;
  } rows[] = {
      {"duplicate", {{.index = 1, .selected = true}, {.index = 1}}, "[1].index",
       "invalid or duplicate file index"},
      {"negative", {{.index = -1}}, "[0].index", "invalid or duplicate file index"},
      {"priority", {{.index = 0, .priority = 4}}, "[0].priority", "must be between 0 and 3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = e->Contents().SetTaskFiles("tor", row.sel);
    ASSERT_FALSE(r);
    auto v = core::As<core::ValidationError>(r.error());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->field, row.field);
    EXPECT_EQ(v->message, row.message);
  }
  EXPECT_EQ(downloader->selections.load(), 0);

  auto r = e->Contents().SetTaskFiles("http", {{.index = 0, .selected = true}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrFeatureNotAvailable));
  EXPECT_EQ(r.error().Message(), "feature not available: this task has no selectable files");

  auto sub = e->Status().Events().Subscribe(16);
  ASSERT_TRUE(e->Contents().SetTaskFiles("tor", {{.index = 1, .selected = true, .priority = 3}}));
  EXPECT_EQ(downloader->selections.load(), 1);
  auto ev = sub.events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->type, core::kEventTaskUpdated);

  auto files = e->Contents().TaskFiles("tor").value();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_FALSE(files[1].selected);

  downloader->panic = true;
  r = e->Contents().SetTaskFiles("tor", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "internal: panic: boom");
  EXPECT_EQ(e->Contents().TaskFiles("tor").error().Message(), "internal: panic: boom");
}

// Removing an unfinished torrent also deletes what its downloader lists, inside its folder only
// and only what it wrote; a completed one is not asked.
TEST(TaskFiles, RemovalDeletesTheListedOutputs) {
  EngineHome home;
  auto e = home.NewEngine();
  auto downloader = std::make_shared<SelectingDownloader>();
  e->Hooks().RegisterDownloader(downloader);
  std::string ep1 = home.tmp.Write("dl/show/ep1.mkv", "1");
  std::string escape = home.tmp.Write("escape.mkv", "theirs");
  core::Task t = StoredTask("tor", home.tmp.Path("dl"));
  t.kind = core::Kind::kTorrent;
  t.status = Status::kPaused;
  Keep(*e, *home.store, t);
  ASSERT_TRUE(e->Tasks().RemoveTask("tor", {.delete_files = true}));
  EXPECT_FALSE(fs::exists(ep1));
  EXPECT_FALSE(fs::exists(home.tmp.Path("dl/show"))) << "emptied by the removal";
  EXPECT_EQ(ReadAll(escape), "theirs");
  EXPECT_EQ(downloader->outputs_asked.load(), 1);

  core::Task done = t.Clone();
  done.id = "done";
  done.status = Status::kCompleted;
  Keep(*e, *home.store, done);
  ASSERT_TRUE(e->Tasks().RemoveTask("done", {.delete_files = true}));
  EXPECT_EQ(downloader->outputs_asked.load(), 1);

  // The listing names where the files would go: one that was there before the task was made is
  // the user's.
  std::string theirs = home.tmp.Write("dl/show/ep1.mkv", "theirs");
  core::Task late = t.Clone();
  late.id = "late";
  late.created_at = core::SystemClock().Now() + std::chrono::seconds(1);
  Keep(*e, *home.store, late);
  ASSERT_TRUE(e->Tasks().RemoveTask("late", {.delete_files = true}));
  EXPECT_EQ(downloader->outputs_asked.load(), 2);
  EXPECT_EQ(ReadAll(theirs), "theirs");
  EXPECT_GE(home.LogCount("a file the download did not write is kept"), 1u);
}

}  // namespace
}  // namespace dovrik::engine
