#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "engine/completion.h"
#include "engine/completion_testing.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "engine/placement.h"
#include "platform/fs.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

namespace fs = std::filesystem;
using C = CompletionTesting;
using T = EngineTesting;

constexpr std::string_view kPayload = "hello world\n";
// SHA-256 of kPayload.
constexpr std::string_view kPayloadSHA256 =
    "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447";

class FakeFinalizer final : public core::Finalizer {
 public:
  using Fn =
      std::function<core::Result<void>(const core::Context&, core::Task&, core::FinalizeContext&)>;
  FakeFinalizer(std::string name, int order, Fn fn)
      : name_(std::move(name)), order_(order), fn_(std::move(fn)) {}
  core::Result<void> Finalize(const core::Context& ctx, core::Task& task,
                              core::FinalizeContext& finalize_ctx) override {
    ++calls;
    return fn_(ctx, task, finalize_ctx);
  }
  std::string Name() const override { return name_; }
  int Order() const override { return order_; }
  int calls = 0;

 private:
  std::string name_;
  int order_;
  Fn fn_;
};

class FakeNamer final : public core::Namer {
 public:
  using Fn = std::function<core::NameChoice(core::Task&, const std::string& file)>;
  explicit FakeNamer(Fn fn) : fn_(std::move(fn)) {}
  core::NameChoice Choose(const core::Context&, core::Task& task, const std::string& file,
                          const std::shared_ptr<core::Reporter>&) override {
    ++calls;
    return fn_(task, file);
  }
  int calls = 0;

 private:
  Fn fn_;
};

// A started engine over a real store, and one processing task whose payload is staged in its
// temporary folder.
class CompleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests run completions themselves; the scheduler must not start the queued ones.
    home.StopMainQueue();
    e = home.NewEngine();
    ASSERT_TRUE(e->Start(Bg()));
    dir = home.tmp.Path("dl");
    temp = dir + "/.dovrik/t1";
  }

  std::shared_ptr<Entry> Live(std::function<void(core::Task&)> edit = {}) {
    core::Task t;
    t.id = "t1";
    t.url = "http://127.0.0.1/file.bin";
    t.queue_id = "main";
    t.status = core::Status::kProcessing;
    t.name = "file.bin";
    t.dir = dir;
    t.meta["engine.tempDir"] = temp;
    if (edit) edit(t);
    EXPECT_TRUE(home.store->Tasks().SaveTask(Bg(), t));
    return T::AddLive(*e, t);
  }

  std::string Stage(const std::string& name, std::string_view content = kPayload) {
    return home.tmp.Write("dl/.dovrik/t1/" + name, content);
  }

  core::JobResult Staged(std::vector<std::string> files, std::string name = "") {
    return core::JobResult{.files = std::move(files), .staged = true, .name = std::move(name)};
  }

  core::Task Task() { return e->Tasks().GetTask("t1").value(); }

  std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    auto lines = e->Contents().TaskLog("t1", 100);
    EXPECT_TRUE(lines);
    if (lines) {
      for (const auto& l : *lines) out.push_back(l.message);
    }
    return out;
  }

  bool Logged(std::string_view message) {
    auto lines = LogMessages();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  EngineHome home;
  std::unique_ptr<Engine> e;
  std::string dir, temp;
};

TEST_F(CompleteTest, AStagedPayloadIsPlacedUnderAFreeNameAndTheTaskCompletes) {
  home.tmp.Write("dl/file.bin", "someone else's");
  auto entry = Live();
  ASSERT_TRUE(home.store->Values().SaveState(Bg(), "t1", core::Bytes{1, 2, 3}));
  C::Run(*e, entry, temp, Staged({Stage("file.bin")}));

  core::Task t = Task();
  EXPECT_EQ(t.status, core::Status::kCompleted);
  EXPECT_EQ(t.path, dir + "/file (1).bin");
  EXPECT_EQ(t.name, "file (1).bin");
  EXPECT_EQ(t.files, std::vector<std::string>{dir + "/file (1).bin"});
  EXPECT_EQ(t.size, static_cast<int64_t>(kPayload.size()));
  EXPECT_EQ(t.sha256, kPayloadSHA256);
  EXPECT_TRUE(t.completed_at.has_value());
  for (const char* key : {"engine.tempDir", "engine.placed", "engine.placing"}) {
    EXPECT_FALSE(t.meta.contains(key)) << key;
  }
  EXPECT_EQ(ReadAll(dir + "/file (1).bin"), kPayload);
  EXPECT_EQ(ReadAll(dir + "/file.bin"), "someone else's");
  // The temporary folder and its emptied ".dovrik" parent are gone, and so is the resume state.
  EXPECT_FALSE(fs::exists(dir + "/.dovrik"));
  EXPECT_FALSE(home.store->Values().LoadState(Bg(), "t1").value().has_value());
  EXPECT_EQ(home.store->Tasks().GetTask(Bg(), "t1")->status, core::Status::kCompleted);
  EXPECT_TRUE(Logged("download completed"));
}

TEST_F(CompleteTest, TheNamersNameIsTheOnePlacedAndFinalizersSeeIt) {
  home.tmp.Write("dl/report.pdf", "someone else's");
  std::string asked_file, asked_name;
  auto namer = std::make_shared<FakeNamer>([&](core::Task& task, const std::string& file) {
    asked_file = file;
    asked_name = task.name;
    task.meta["originalName"] = task.name;
    return core::NameChoice{.name = "report.pdf", .reason = core::NameReason::kFixed};
  });
  e->Hooks().SetNamer(namer);
  std::vector<std::string> seen;
  e->Hooks().AddFinalizer(std::make_shared<FakeFinalizer>(
      "look", 200, [&](const core::Context&, core::Task&, core::FinalizeContext& finalize_ctx) {
        seen = finalize_ctx.files;
        return core::Result<void>();
      }));
  auto entry = Live();
  const std::string staged = Stage("download.php");
  C::Run(*e, entry, temp, Staged({staged}, "download.php"));

  core::Task t = Task();
  EXPECT_EQ(t.status, core::Status::kCompleted);
  // Asked with the downloader's name and the payload where it lies, before the placement, which
  // numbered the name as it numbers any other.
  EXPECT_EQ(asked_file, staged);
  EXPECT_EQ(asked_name, "download.php");
  EXPECT_EQ(t.path, dir + "/report (1).pdf");
  EXPECT_EQ(t.name, "report (1).pdf");
  EXPECT_EQ(seen, std::vector<std::string>{dir + "/report (1).pdf"});
  EXPECT_EQ(ReadAll(dir + "/report (1).pdf"), kPayload);
  EXPECT_EQ(ReadAll(dir + "/report.pdf"), "someone else's");
  EXPECT_EQ(t.meta["nameReason"], "fixed");
  EXPECT_EQ(t.meta["originalName"], "download.php");
}

TEST_F(CompleteTest, ANamerIsAskedOnlyForOneFreshStagedFile) {
  // An empty choice keeps the name; a throwing namer too; several files are never asked about.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool throws;
    int calls;
  } cases[] = {
      {"empty choice", {"a.bin"}, false, 1},
      {"throws", {"a.bin"}, true, 1},
      {"several files", {"a.bin", "b.bin"}, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto namer = std::make_shared<FakeNamer>([&](core::Task&, const std::string&) {
      if (c.throws) throw std::runtime_error("namer bug");
      return core::NameChoice{};
    });
    e->Hooks().SetNamer(namer);
    const std::string id = "n" + std::to_string(++n);
    const std::string run_dir = dir + "/.dovrik/" + id;
    auto entry = Live([&](core::Task& t) {
      t.id = id;
      t.name = "got";
      t.dir = dir + "/" + id;
      t.meta["engine.tempDir"] = run_dir;
    });
    std::vector<std::string> staged;
    for (const auto& f : c.files)
      staged.push_back(home.tmp.Write("dl/.dovrik/" + id + "/" + f, "x"));
    C::Run(*e, entry, run_dir, Staged(staged, c.files.size() == 1 ? "a.bin" : "got"));
    core::Task t = e->Tasks().GetTask(id).value();
    EXPECT_EQ(t.status, core::Status::kCompleted);
    EXPECT_EQ(namer->calls, c.calls);
    EXPECT_EQ(t.name, c.files.size() == 1 ? "a.bin" : "got");
    EXPECT_FALSE(t.meta.contains("nameReason"));
  }
  e->Hooks().SetNamer(nullptr);
}

TEST_F(CompleteTest, ChecksumsAreVerifiedByTheSettings) {
  struct Case {
    const char* name;
    bool verify;
    std::string value;
    bool dir_result;
    core::Status want;
    const char* want_message;  // of the task error
    bool want_skipped_warning;
  } cases[] = {
      {.name = "match",
       .verify = true,
       .value = std::string(kPayloadSHA256),
       .want = core::Status::kCompleted},
      {.name = "mismatch",
       .verify = true,
       .value = std::string(64, 'a'),
       .want = core::Status::kFailed,
       .want_message =
           "sha256 mismatch: expected aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
           "aaaaaaaaaaaaaaa, got a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447"},
      {.name = "verification off",
       .verify = false,
       .value = std::string(64, 'a'),
       .want = core::Status::kCompleted,
       .want_skipped_warning = true},
      {.name = "a folder",
       .verify = true,
       .value = std::string(kPayloadSHA256),
       .dir_result = true,
       .want = core::Status::kFailed,
       .want_message = "sha256 mismatch: expected "
                       "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447, "
                       "got nothing (not a regular file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    T::UpdateSettings(*e, *home.settings,
                      [&](core::Settings& s) { s.downloads.verify_checksums = c.verify; });
    fs::remove_all(dir);
    auto entry = Live([&](core::Task& t) {
      t.options.checksum = core::Checksum{.algo = "sha256", .value = c.value};
      t.status = core::Status::kProcessing;
    });
    ASSERT_TRUE(home.store->Values().SaveState(Bg(), "t1", core::Bytes{1}));
    core::JobResult result = Staged({Stage("file.bin")});
    if (c.dir_result) {
      // A folder in place in the task's folder: nothing to hash.
      fs::create_directories(dir + "/folder");
      result = core::JobResult{.files = {dir + "/folder"}};
    }
    C::Run(*e, entry, temp, result);

    core::Task t = Task();
    EXPECT_EQ(t.status, c.want);
    if (c.want_message) {
      ASSERT_TRUE(t.error);
      EXPECT_EQ(t.error->kind, core::ErrorKind::kChecksumMismatch);
      EXPECT_EQ(t.error->op, "verify");
      EXPECT_EQ(t.error->message, c.want_message);
      // The next attempt starts from the beginning.
      EXPECT_FALSE(home.store->Values().LoadState(Bg(), "t1").value().has_value());
      EXPECT_FALSE(fs::exists(dir + "/file.bin"));
    } else {
      EXPECT_EQ(t.sha256, kPayloadSHA256);
    }
    bool skipped =
        std::find(t.warnings.begin(), t.warnings.end(), "checksum_skipped") != t.warnings.end();
    EXPECT_EQ(skipped, c.want_skipped_warning);
  }
}

// A digest the downloader computed while writing is the task's: the file is not read again. The
// reported value differs from the file's own here, so a second pass would show.
TEST_F(CompleteTest, ReportedDigestIsTakenWithoutReadingTheFile) {
  const std::string reported(64, 'b');
  auto entry = Live();
  core::JobResult result = Staged({Stage("file.bin")});
  result.checksums = {{"sha256", reported}};
  C::Run(*e, entry, temp, result);
  core::Task t = Task();
  EXPECT_EQ(t.status, core::Status::kCompleted);
  EXPECT_EQ(t.sha256, reported);
}

TEST_F(CompleteTest, SkipKeepsTheExistingFileAndRunsNoFinalizer) {
  home.tmp.Write("dl/file.bin", "mine");
  auto fin = std::make_shared<FakeFinalizer>(
      "organize", 200, [](const core::Context&, core::Task&, core::FinalizeContext&) {
        return core::Result<void>();
      });
  e->Hooks().AddFinalizer(fin);
  auto entry = Live([](core::Task& t) { t.options.collision = core::CollisionPolicy::kSkip; });
  C::Run(*e, entry, temp, Staged({Stage("file.bin")}));

  core::Task t = Task();
  EXPECT_EQ(t.status, core::Status::kCompleted);
  EXPECT_EQ(t.path, dir + "/file.bin");
  EXPECT_TRUE(t.files.empty());
  EXPECT_EQ(t.sha256, "");
  EXPECT_NE(std::find(t.warnings.begin(), t.warnings.end(), "collision_skipped"), t.warnings.end());
  EXPECT_EQ(fin->calls, 0);
  EXPECT_EQ(ReadAll(dir + "/file.bin"), "mine");
}

TEST_F(CompleteTest, FinalizersRunInOrderAndTheirFailuresFailTheTask) {
  struct Case {
    const char* name;
    core::Error second;  // what the second finalizer answers
    bool throws = false;
    core::Status want;
    const char* want_message = nullptr;
    int third_calls;
  };
  auto internal = core::NewError(core::ErrorKind::kIO, "", "disk on fire");
  Case cases[] = {
      {.name = "all fine",
       .second = core::Error(),
       .want = core::Status::kCompleted,
       .third_calls = 1},
      {.name = "not available",
       .second = core::Annotate(core::ErrFeatureNotAvailable, "no scanner"),
       .want = core::Status::kCompleted,
       .third_calls = 1},
      {.name = "error",
       .second = internal,
       .want = core::Status::kFailed,
       .want_message = "scan: disk on fire",
       .third_calls = 0},
      {.name = "panic",
       .second = core::Error(),
       .throws = true,
       .want = core::Status::kFailed,
       .want_message = "scan: panic: boom",
       .third_calls = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = home.NewEngine();
    ASSERT_TRUE(fresh->Start(Bg()));
    e = std::move(fresh);
    fs::remove_all(dir);
    std::vector<std::string> order;
    auto first = std::make_shared<FakeFinalizer>(
        "move", 100, [&](const core::Context&, core::Task&, core::FinalizeContext& finalize_ctx) {
          order.push_back("move");
          finalize_ctx.files.push_back(dir + "/extra.txt");  // a finalizer may change the files
          return core::Result<void>();
        });
    auto second = std::make_shared<FakeFinalizer>(
        "scan", 300,
        [&](const core::Context&, core::Task&,
            core::FinalizeContext& finalize_ctx) -> core::Result<void> {
          order.push_back("scan");
          EXPECT_EQ(finalize_ctx.files.size(), 2u);
          if (c.throws) throw std::runtime_error("boom");
          if (c.second) return core::Fail(c.second);
          return {};
        });
    auto third = std::make_shared<FakeFinalizer>(
        "post", 500, [&](const core::Context&, core::Task&, core::FinalizeContext&) {
          order.push_back("post");
          return core::Result<void>();
        });
    e->Hooks().AddFinalizer(third);
    e->Hooks().AddFinalizer(first);
    e->Hooks().AddFinalizer(second);
    auto entry = Live();
    C::Run(*e, entry, temp, Staged({Stage("file.bin")}));

    core::Task t = Task();
    EXPECT_EQ(t.status, c.want);
    EXPECT_EQ(third->calls, c.third_calls);
    EXPECT_EQ(order.front(), "move");
    if (c.want_message) {
      ASSERT_TRUE(t.error);
      EXPECT_EQ(t.error->message, c.want_message);
      EXPECT_EQ(t.error->op, "finalize");
    } else {
      EXPECT_EQ(t.files, (std::vector<std::string>{dir + "/file.bin", dir + "/extra.txt"}));
    }
    bool unavailable =
        std::find(t.warnings.begin(), t.warnings.end(), "hook_unavailable") != t.warnings.end();
    EXPECT_EQ(unavailable, std::string_view(c.name) == "not available");
    if (unavailable) {
      EXPECT_TRUE(Logged("finalizer not available"));
    }
  }
}

TEST_F(CompleteTest, AFinalizerMayMoveTheTaskButOnlyToAnAbsoluteFolder) {
  for (const char* folder : {"/srv/music", "relative/path"}) {
    SCOPED_TRACE(folder);
    auto fresh = home.NewEngine();
    ASSERT_TRUE(fresh->Start(Bg()));
    e = std::move(fresh);
    fs::remove_all(dir);
    e->Hooks().AddFinalizer(std::make_shared<FakeFinalizer>(
        "organize", 200, [&](const core::Context&, core::Task& t, core::FinalizeContext&) {
          t.dir = folder;
          t.category = "music";
          return core::Result<void>();
        }));
    auto entry = Live();
    C::Run(*e, entry, temp, Staged({Stage("file.bin")}));
    core::Task t = Task();
    EXPECT_EQ(t.status, core::Status::kCompleted);
    EXPECT_EQ(t.category, "music");
    EXPECT_EQ(t.dir, folder[0] == '/' ? std::string(folder) : dir);
  }
}

TEST_F(CompleteTest, CancelledFinalizationKeepsThePlacedPayloadForTheNextRun) {
  // The finalization is cancelled while a finalizer runs, as at the end of the shutdown's grace.
  auto cancel = std::make_shared<core::CancelFunc>();
  auto fin =
      std::make_shared<FakeFinalizer>("organize", 200,
                                      [cancel](const core::Context& ctx, core::Task&,
                                               core::FinalizeContext&) -> core::Result<void> {
                                        (*cancel)();
                                        return core::Fail(ctx.Err());
                                      });
  e->Hooks().AddFinalizer(fin);
  auto entry = Live();
  C::Run(*e, entry, temp, Staged({Stage("file.bin")}), false,
         [cancel](RunCtl& r) { *cancel = r.fcancel; });
  core::Task t = Task();
  EXPECT_EQ(t.status, core::Status::kQueued);
  EXPECT_EQ(t.meta["engine.placed"], "1");
  EXPECT_EQ(t.path, dir + "/file.bin");
  EXPECT_EQ(fin->calls, 1);

  // The next run finalizes again without a transfer.
  auto again = std::make_shared<FakeFinalizer>(
      "organize", 200, [](const core::Context&, core::Task&, core::FinalizeContext&) {
        return core::Result<void>();
      });
  auto fresh = home.NewEngine();
  ASSERT_TRUE(fresh->Start(Bg()));
  e = std::move(fresh);
  e->Hooks().AddFinalizer(again);
  auto live = T::Live(*e, "t1");
  ASSERT_NE(live, nullptr);
  auto second = C::Run(*e, live, temp, std::nullopt, /*resume=*/true);
  EXPECT_TRUE(second.finalized);
  EXPECT_EQ(again->calls, 1);
  EXPECT_EQ(Task().status, core::Status::kCompleted);
  EXPECT_EQ(ReadAll(dir + "/file.bin"), kPayload);
}

TEST_F(CompleteTest, TheResultSettlesMetadataAndName) {
  auto entry = Live([](core::Task& t) {
    t.meta["engine.placed"] = "";  // nothing a result says may set this
    for (int i = 0; i < 59; ++i) t.meta[fmt::format("k{:02}", i)] = "v";
    t.meta["sessionToken"] = "v";
    t.name = "";
  });
  core::JobResult r = Staged({Stage("x.bin")}, "evil\u202Etxt.exe");
  r.meta = {{"engine.placed", "1"},
            {"  engine.tempDir  ", "/"},
            {"files.ownedDirs", "/"},
            {std::string(65, 'k'), "long"},
            {"k00", "changed"},
            {"sessionToken", "s3cr3t-session"},
            {"aUrl", "https://user:secret@127.0.0.1/x"},
            {"new1", "a"},
            {"new2", "b"}};
  C::Run(*e, entry, temp, r);
  core::Task t = Task();
  ASSERT_EQ(t.status, core::Status::kCompleted);
  EXPECT_FALSE(t.meta.contains("files.ownedDirs"));
  EXPECT_FALSE(t.meta.contains(std::string(65, 'k')));
  EXPECT_EQ(t.meta["k00"], "changed");
  // 60 keys plus engine.placed and engine.tempDir left room for two new keys (in key order).
  EXPECT_TRUE(t.meta.contains("aUrl"));
  EXPECT_TRUE(t.meta.contains("new1"));
  EXPECT_FALSE(t.meta.contains("new2"));
  EXPECT_EQ(t.meta["aUrl"].find("secret"), std::string::npos);
  // A downloader's token is kept as secret as a URL password.
  EXPECT_EQ(t.meta["sessionToken"], "REDACTED");
  EXPECT_EQ(t.name.find("\u202E"), std::string::npos);
  EXPECT_EQ(std::count(t.warnings.begin(), t.warnings.end(), "rtl_override"), 1);
}

TEST_F(CompleteTest, AnAdoptedPlacementNeedsTheRecordedSize) {
  // A crash left a record claiming file.bin, but what lies there now is another file, and the
  // staged payload is gone: nothing is adopted and nothing is touched.
  home.tmp.Write("dl/file.bin", "not ours");
  auto entry = Live([&](core::Task& t) {
    t.meta["engine.placing"] = EncodePlacing({.from = temp + "/file.bin",
                                              .to = dir + "/file.bin",
                                              .size = static_cast<int64_t>(kPayload.size()),
                                              .name = "file.bin"});
  });
  auto out = C::Run(*e, entry, temp, std::nullopt, /*resume=*/true);
  EXPECT_FALSE(out.finalized);  // the downloader runs again
  EXPECT_EQ(ReadAll(dir + "/file.bin"), "not ours");
  EXPECT_FALSE(Task().meta.contains("engine.placing"));
}

TEST(ResultFiles, RefusesWhatLiesOutsideItsFolder) {
  core::Time now{};
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool staged;
    core::ErrorKind kind;
    const char* message;
  } cases[] = {
      {.name = "none",
       .files = {},
       .staged = true,
       .kind = core::ErrorKind::kInternal,
       .message = "the downloader returned no file"},
      {.name = "relative",
       .files = {"a.bin"},
       .staged = true,
       .kind = core::ErrorKind::kUnsafePath,
       .message = "result file path is not absolute"},
      {.name = "outside",
       .files = {"/d/a.bin"},
       .staged = true,
       .kind = core::ErrorKind::kUnsafePath,
       .message = "result file is outside the task directory"},
      {.name = "the folder itself",
       .files = {"/d/"},
       .staged = false,
       .kind = core::ErrorKind::kUnsafePath,
       .message = "result file is outside the task directory"},
      {.name = "climbing out",
       .files = {"/d/x/../../etc/passwd"},
       .staged = false,
       .kind = core::ErrorKind::kUnsafePath,
       .message = "result file is outside the task directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ResultFiles(core::JobResult{.files = c.files, .staged = c.staged}, "/d/.dovrik/t1",
                         "/d", now);
    ASSERT_FALSE(r);
    auto te = core::As<core::TaskError>(r.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, c.kind);
    EXPECT_EQ(te->op, "finalize");
    EXPECT_EQ(te->message, c.message);
  }
  auto ok = ResultFiles(core::JobResult{.files = {"/d/a/./b", "/d/a/b", "/d/c"}}, "", "/d", now);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"/d/a/b", "/d/c"}));
}

TEST(MediaName, AppendsTheDownloadersExtensionOnlyWhenNeeded) {
  struct Case {
    const char* name;
    const char* result;
    const char* want;
  } cases[] = {
      {.name = "My talk", .result = "clip.webm", .want = "My talk.webm"},
      {.name = "Lecture 3", .result = "x.mkv", .want = "Lecture 3.mkv"},
      {.name = "Lecture.mp3", .result = "x.mkv", .want = "Lecture.mp3"},
      {.name = "talk.MP4", .result = "x.webm", .want = "talk.MP4"},
      {.name = "v1.2 notes", .result = "dir.d/clip", .want = "v1.2 notes"},
      {.name = "", .result = "x.mkv", .want = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MediaName(c.name, c.result), c.want);
  }
}

TEST(InPlacePath, NamesTheFolderHoldingEveryFile) {
  core::Task t;
  t.dir = "/d";
  t.name = "album";
  EXPECT_EQ(InPlacePath(t, {"/d/x.bin"}), "/d/x.bin");
  EXPECT_EQ(InPlacePath(t, {"/d/album/a", "/d/album/b/c"}), "/d/album");
  EXPECT_EQ(InPlacePath(t, {"/d/other/a/x", "/d/other/b/y"}), "/d/other");
}

TEST(TempDirs, TheDotFolderGoesWithItsLastTask) {
  EngineHome home;
  auto e = home.NewEngine();
  std::string base = home.tmp.Path("dl/.dovrik");
  home.tmp.Write("dl/.dovrik/t1/part", "x");
  home.tmp.Write("dl/.dovrik/t2/part", "y");
  C::RemoveTempDir(*e, base + "/t1", "t2");  // not that task's folder
  EXPECT_TRUE(fs::exists(base + "/t1"));
  C::RemoveTempDir(*e, base + "/t1", "t1");
  EXPECT_FALSE(fs::exists(base + "/t1"));
  EXPECT_TRUE(fs::exists(base + "/t2"));
  C::RemoveTempDir(*e, base + "/t2", "t2");
  EXPECT_FALSE(fs::exists(base));
}

// A working folder reached through a link planted in the download folder, or one that others can
// write to, is not emptied: what lies there is not the task's.
TEST(TempDirs, AFolderReachedThroughALinkIsLeftAlone) {
  EngineHome home;
  auto e = home.NewEngine();
  home.tmp.Write("elsewhere/t1/keep", "k");
  fs::create_directories(home.tmp.Path("dl"));
  fs::create_directory_symlink(home.tmp.Path("elsewhere"), home.tmp.Path("dl/.dovrik"));
  C::RemoveTempDir(*e, home.tmp.Path("dl/.dovrik/t1"), "t1");
  EXPECT_TRUE(fs::exists(home.tmp.Path("elsewhere/t1/keep")));

  home.tmp.Write("open/.dovrik/t2/keep", "k");
  fs::permissions(home.tmp.Path("open/.dovrik/t2"), fs::perms::all);
  C::RemoveTempDir(*e, home.tmp.Path("open/.dovrik/t2"), "t2");
  EXPECT_TRUE(fs::exists(home.tmp.Path("open/.dovrik/t2/keep")));
}

}  // namespace
}  // namespace dovrik::engine
