#include "plugin/internal/roles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "plugin/internal/plugin_testing.h"
#include "support/wait.h"

namespace dovrik::plugin {
namespace {

using testing::Bounded;
using testing::CapsVar;
using testing::HostHome;
using testing::kBound;
using testing::ModeVar;
using testing::Runtime;

// What a run told the engine.
class RecordingReporter final : public core::Reporter {
 public:
  void Connections(int64_t) override {}
  void Log(int level, std::string_view message, const core::StringMap&) override {
    std::lock_guard lock(mu);
    logs.emplace_back(std::string(core::TaskLogLevel(level)) + " " + std::string(message));
  }
  void Meta(std::string_view, std::string_view) override {}
  void Name(std::string_view) override {}
  void Phase(std::string_view p) override {
    std::lock_guard lock(mu);
    phase = p;
  }
  void Progress(int64_t d, int64_t t) override {
    std::lock_guard lock(mu);
    progress.emplace_back(d, t);
  }
  core::Result<void> SaveState(const core::Bytes& s) override {
    std::lock_guard lock(mu);
    states.emplace_back(s.begin(), s.end());
    return {};
  }
  void Segments(const std::vector<core::Segment>&) override {}
  void Torrent(const core::TorrentStatus&) override {}
  void Uploaded(int64_t, int64_t) override {}
  void Warn(std::string_view code) override {
    std::lock_guard lock(mu);
    if (std::find(warnings.begin(), warnings.end(), code) == warnings.end()) {
      warnings.emplace_back(code);
    }
  }

  std::mutex mu;
  std::string phase;
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::vector<std::string> states, logs, warnings;
};

class Roles : public ::testing::Test {
 protected:
  std::shared_ptr<Host> Start(std::vector<std::string> vars,
                              std::vector<std::string> permissions = {"protocol:foo"},
                              std::vector<std::string> granted = {"protocol:foo"}) {
    home_.folder.Add("foo", Runtime::kPython, permissions);
    home_.Allow("foo", granted);
    vars.push_back(CapsVar("foo", R"({"schemes":["foo"],"postprocess":true})"));
    return home_.NewHost(vars);
  }
  core::Job JobFor(std::string url, std::string state = "") {
    core::Job job;
    job.task.id = "task1";
    job.task.kind = core::Kind::kPlugin;
    job.task.url = std::move(url);
    job.temp_dir = temp_.Path();
    job.state.assign(state.begin(), state.end());
    job.report = report_;
    return job;
  }
  // A finished task in the task folder, and what its finalizers are given: files and the report.
  core::Task FinishedTask() {
    core::Task task;
    task.id = "t1";
    task.dir = temp_.Path();
    return task;
  }
  core::FinalizeContext FinalizeWith(std::vector<std::string> files) {
    core::FinalizeContext fc;
    fc.report = report_;
    fc.files = std::move(files);
    return fc;
  }

  HostHome home_;
  platform::ScopedTempDir temp_{"task"};
  std::shared_ptr<RecordingReporter> report_ = std::make_shared<RecordingReporter>();
};

TEST_F(Roles, ADownloadRelaysProgressAndStateAndStagesItsFile) {
  auto host = Start({ModeVar("foo", "echo")});
  ASSERT_TRUE(host);
  auto dls = host->Roles().Downloaders();
  ASSERT_EQ(dls.size(), 1u);
  EXPECT_EQ(host->Roles().Downloaders()[0], dls[0]);  // the same object on every call
  EXPECT_EQ(dls[0]->Name(), "plugin:foo");
  core::Job job = JobFor("foo://host/a/file.bin", R"({"offset":1})");
  EXPECT_TRUE(dls[0]->CanHandle(job.task));
  core::Task other = job.task;
  other.options.plugin = "bar";
  EXPECT_FALSE(dls[0]->CanHandle(other));
  other.options.plugin = "";
  other.url = "ipfs://x";
  EXPECT_FALSE(dls[0]->CanHandle(other));

  auto probe = dls[0]->Probe(core::Context::Background(), {}, {.url = "foo://host/a/file.bin"});
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->name, "file.bin");
  EXPECT_EQ(probe->size, -1);
  EXPECT_FALSE(host->List()[0].running);  // a probe starts nothing
  auto refused = dls[0]->Probe(core::Context::Background(), {}, {.url = "bar://x"});
  EXPECT_EQ(core::As<core::TaskError>(refused.error())->message,
            "plugin foo is not allowed to handle this URL");

  auto result = dls[0]->Run(core::Context::Background(), job);
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_EQ(result->files, std::vector<std::string>{temp_.Path("out.bin")});
  EXPECT_TRUE(result->staged);
  EXPECT_EQ(result->name, "out.bin");
  EXPECT_EQ(result->size, 13);  // the file's own size; the plugin's figure is not used
  EXPECT_EQ(platform::testing::ReadFileText(temp_.Path("out.bin")), R"({"offset": 1})");
  std::lock_guard lock(report_->mu);
  EXPECT_EQ(report_->phase, "downloading");
  EXPECT_EQ(report_->states, std::vector<std::string>{R"({"offset":3})"});
  EXPECT_EQ(report_->progress.front(), (std::pair<int64_t, int64_t>{3, 10}));
  EXPECT_EQ(report_->progress.back(), (std::pair<int64_t, int64_t>{13, 13}));
}

TEST_F(Roles, ACrashMidDownloadIsRetryableAndTheNextRunGetsTheSavedState) {
  auto host = Start({ModeVar("foo", "dl-crash")});
  ASSERT_TRUE(host);
  auto dl = host->Roles().Downloaders()[0];
  auto crashed = dl->Run(core::Context::Background(), JobFor("foo://x/y"));
  ASSERT_FALSE(crashed);
  auto te = core::As<core::TaskError>(crashed.error());
  ASSERT_TRUE(te) << crashed.error().Message();
  EXPECT_EQ(te->message, "plugin foo: plugin process exited: exit status 7");
  EXPECT_TRUE(te->retryable);
  std::string saved;
  {
    std::lock_guard lock(report_->mu);
    ASSERT_EQ(report_->states.size(), 1u);
    saved = report_->states[0];
  }
  EXPECT_EQ(saved, R"({"offset":5})");
  home_.clock.Advance(std::chrono::seconds(1));  // past the restart delay
  auto resumed = dl->Run(core::Context::Background(), JobFor("foo://x/y", saved));
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(platform::testing::ReadFileText(temp_.Path("out.bin")), R"({"offset": 5})");
}

TEST_F(Roles, ReturnedFilesMustBeRegularFilesInsideTheTaskFolder) {
  struct Row {
    std::string name;
    std::string files;
    std::string want;  // the task error's message
    core::ErrorKind kind;
  } rows[] = {
      {"escape", R"(["../x"])",
       "plugin foo returned a path that is not a regular file inside the task directory: ../x",
       core::ErrorKind::kUnsafePath},
      {"absolute", R"(["/etc/hostname"])",
       "plugin foo returned a path that is not a regular file inside the task directory: "
       "/etc/hostname",
       core::ErrorKind::kUnsafePath},
      {"link", R"(["link"])",
       "plugin foo returned a path that is not a regular file inside the task directory: link",
       core::ErrorKind::kUnsafePath},
      {"folder", R"(["sub"])",
       "plugin foo returned a path that is not a regular file inside the task directory: sub",
       core::ErrorKind::kUnsafePath},
      {"missing", R"(["gone.bin"])", "plugin foo: returned file gone.bin does not exist",
       core::ErrorKind::kPlugin},
      // The path is shown without what could move a terminal's cursor or reorder the line.
      {"missing with controls", R"(["gone\u001b[2J\u202e\u0007.bin"])",
       "plugin foo: returned file gone[2J.bin does not exist", core::ErrorKind::kPlugin},
      {"none", R"([])", "plugin foo: the download returned no file", core::ErrorKind::kPlugin},
      {"too many", R"("many")", "plugin foo: the download returned too many files",
       core::ErrorKind::kPlugin},
  };
  std::vector<std::string> vars;
  auto host = Start({ModeVar("foo", "echo")});
  ASSERT_TRUE(host);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostOptions o = home_.Options({ModeVar("foo", "echo"), EnvPrefix("foo") + "FILES=" + row.files,
                                   CapsVar("foo", R"({"schemes":["foo"]})")});
    auto h = Host::New(o);
    ASSERT_TRUE(h);
    auto got =
        (*h)->Roles().Downloaders()[0]->Run(core::Context::Background(), JobFor("foo://x/y"));
    ASSERT_FALSE(got);
    auto te = core::As<core::TaskError>(got.error());
    ASSERT_TRUE(te) << got.error().Message();
    EXPECT_EQ(te->message, row.want);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_FALSE(te->retryable);
  }
  HostOptions twice =
      home_.Options({ModeVar("foo", "echo"), EnvPrefix("foo") + R"(FILES=["out.bin","./out.bin"])",
                     CapsVar("foo", R"({"schemes":["foo"]})")});
  auto h = Host::New(twice);
  auto got = (*h)->Roles().Downloaders()[0]->Run(core::Context::Background(), JobFor("foo://x/y"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->files.size(), 1u);
}

TEST_F(Roles, APauseSendsCancelAndAPluginIgnoringItIsKilledAfterTheGrace) {
  home_.config.cancel_grace = std::chrono::milliseconds(300);
  for (std::string mode : {"dl-cancel", "dl-ignore-cancel"}) {
    SCOPED_TRACE(mode);
    HostHome home;
    home.config.cancel_grace = std::chrono::milliseconds(500);
    home.folder.Add("foo", Runtime::kPython, {"protocol:foo"});
    home.Allow("foo", {"protocol:foo"});
    auto host = home.NewHost({ModeVar("foo", mode), CapsVar("foo", R"({"schemes":["foo"]})")});
    ASSERT_TRUE(host);
    auto [ctx, pause] = core::WithCancel(core::Context::Background());
    std::thread pauser([&, pause = pause] {
      testsupport::WaitUntil([&] { return !report_->progress.empty(); }, kBound);
      pause();
    });
    auto got = host->Roles().Downloaders()[0]->Run(ctx, JobFor("foo://x/y"));
    pauser.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled)) << got.error().Message();
    auto lines = *(*host->Log("foo"));
    bool killed = testing::CountLines(
                      lines, "[host] did not stop download task1 within 500ms of 'cancel'") == 1;
    EXPECT_EQ(killed, mode == "dl-ignore-cancel") << ::testing::PrintToString(lines);
    std::lock_guard lock(report_->mu);
    report_->progress.clear();
  }
}

TEST_F(Roles, ThePreparerPicksTheGrantedProtocolPluginOrRefuses) {
  auto host = Start({ModeVar("foo", "echo")});
  ASSERT_TRUE(host);
  auto preparer = host->Roles().Preparer();
  EXPECT_EQ(preparer->Name(), "plugins");
  EXPECT_EQ(preparer->Order(), 100);
  core::Task task;
  task.url = "foo://host/x";
  ASSERT_TRUE(preparer->Prepare(core::Context::Background(), task, nullptr));
  EXPECT_EQ(task.kind, core::Kind::kPlugin);
  EXPECT_EQ(task.options.plugin, "foo");
  core::Task other;
  other.url = "bar://host/x";
  auto refused = preparer->Prepare(core::Context::Background(), other, nullptr);
  auto te = core::As<core::TaskError>(refused.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsupported);
  EXPECT_EQ(te->op, "prepare");
  EXPECT_EQ(te->message, "no enabled plugin is allowed to handle bar:// URLs");
  core::Task preferred;
  preferred.url = "foo://host/x";
  preferred.options.plugin = "else";  // a preferred plugin gets no fallback
  EXPECT_FALSE(preparer->Prepare(core::Context::Background(), preferred, nullptr));
  core::Task web;
  web.url = "https://example.com/x";
  ASSERT_TRUE(preparer->Prepare(core::Context::Background(), web, nullptr));
  EXPECT_EQ(web.options.plugin, "");
}

TEST_F(Roles, PostProcessingSeesFilesOnlyWithReadDownloadsAndNeverFailsTheTask) {
  auto host = Start({ModeVar("foo", "echo")}, {"protocol:foo", "postprocess", "read:downloads"},
                    {"postprocess", "read:downloads"});
  ASSERT_TRUE(host);
  std::string file = temp_.Write("movie.mkv", "data");
  core::Task task;
  task.id = "t1";
  task.url = "https://user:secret@example.com/movie.mkv";
  task.name = "movie.mkv";
  task.dir = temp_.Path();
  core::FinalizeContext fc;
  fc.report = report_;
  fc.files = {file};
  auto finalizer = host->Roles().Finalizer();
  EXPECT_EQ(finalizer->Order(), 700);
  ASSERT_TRUE(finalizer->Finalize(core::Context::Background(), task, fc));
  EXPECT_EQ(fc.files, (std::vector<std::string>{file, file + ".sha256"}));
  EXPECT_EQ(task.path, file);
  {
    std::lock_guard lock(report_->mu);
    EXPECT_TRUE(report_->warnings.empty());
    ASSERT_EQ(report_->logs.size(), 1u);
    EXPECT_EQ(report_->logs[0],
              "info plugin foo: checked " + std::string(1000 - 8, 'm') + "\u2026");
  }

  // Without read:downloads: no files, no folder, returned files ignored with the warning.
  ASSERT_TRUE(host->Policy().SetGranted("foo", {"postprocess"}));
  fc.files = {file};
  ASSERT_TRUE(finalizer->Finalize(core::Context::Background(), task, fc));
  EXPECT_EQ(fc.files, std::vector<std::string>{file});
  std::lock_guard lock(report_->mu);
  EXPECT_EQ(report_->warnings, std::vector<std::string>{});
}

TEST_F(Roles, TheSecondPostProcessorSeesTheFirstOnesList) {
  for (std::string id : {"pa", "pb"}) {
    home_.folder.Add(id, Runtime::kPython, {"postprocess", "read:downloads"});
    home_.Allow(id, {"postprocess", "read:downloads"});
  }
  auto host = home_.NewHost({ModeVar("pa", "echo"), ModeVar("pb", "echo"),
                             CapsVar("pa", R"({"postprocess":true})"),
                             CapsVar("pb", R"({"postprocess":true})")});
  ASSERT_TRUE(host);
  std::string file = temp_.Write("a.iso", "data");
  core::Task task = FinishedTask();
  core::FinalizeContext fc = FinalizeWith({file});
  ASSERT_TRUE(host->Roles().Finalizer()->Finalize(core::Context::Background(), task, fc));
  // Each adds the checksum file of the first entry to what it was given, duplicates kept.
  EXPECT_EQ(fc.files, (std::vector<std::string>{file, file + ".sha256", file + ".sha256"}));
}

TEST_F(Roles, ASlowOrRefusedPostProcessorLeavesAWarning) {
  home_.config.postprocess_timeout = std::chrono::milliseconds(300);
  auto host = Start({ModeVar("foo", "pp-hang")}, {"postprocess"}, {"postprocess"});
  ASSERT_TRUE(host);
  core::Task task = FinishedTask();
  core::FinalizeContext fc = FinalizeWith({});
  ASSERT_TRUE(host->Roles().Finalizer()->Finalize(core::Context::Background(), task, fc));
  std::lock_guard lock(report_->mu);
  EXPECT_EQ(report_->warnings, std::vector<std::string>{"plugin_failed"});
  ASSERT_EQ(report_->logs.size(), 1u);
  EXPECT_TRUE(report_->logs[0].ends_with("postprocess timed out after 300ms")) << report_->logs[0];
  EXPECT_TRUE(report_->logs[0].starts_with("warn plugin foo: post-processing failed: "));
}

// A post-processor that cannot start leaves a warning and the task's files as they were; the
// next finalization finds it backing off and skips it the same way.
TEST_F(Roles, APostProcessorThatCannotStartIsSkippedWithAWarning) {
  auto host = Start({ModeVar("foo", "exit-at-start")}, {"postprocess"}, {"postprocess"});
  ASSERT_TRUE(host);
  std::string file = temp_.Write("a.iso", "data");
  core::Task task = FinishedTask();
  core::FinalizeContext fc = FinalizeWith({file});
  // The error's whole text: its kind, then its message.
  for (std::string why : {"plugin: plugin foo: plugin process exited: exit status 3",
                          "plugin: plugin foo: restarting after a crash"}) {
    SCOPED_TRACE(why);
    ASSERT_TRUE(host->Roles().Finalizer()->Finalize(core::Context::Background(), task, fc));
    EXPECT_EQ(fc.files, std::vector<std::string>{file});
    std::lock_guard lock(report_->mu);
    EXPECT_EQ(report_->warnings.back(), "plugin_failed");
    EXPECT_EQ(report_->logs.back(), "warn plugin foo: post-processing skipped: " + why);
  }
}

TEST(PluginHelpers, SchemesNamesAndOutputs) {
  EXPECT_EQ(URLScheme("FOO://x"), "foo");
  EXPECT_EQ(URLScheme(":x"), "");
  EXPECT_EQ(URLScheme("1a://x"), "");
  EXPECT_EQ(NameFromURL("foo://host/dir/"), "dir");
  EXPECT_EQ(NameFromURL("foo://host/"), "host");
  EXPECT_EQ(NameFromURL("foo:opaque"), "opaque");
  platform::ScopedTempDir dir;
  std::string a = dir.Write("a.txt", "a");
  std::filesystem::create_directories(dir / "sub");
  auto ok = ValidateOutputs(dir.Path(), {a, "a.txt"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{a, a}));
  EXPECT_FALSE(ValidateOutputs(dir.Path(), {a, "/etc/hostname"}));
  EXPECT_FALSE(ValidateOutputs(dir.Path(), {"sub"}));
  EXPECT_FALSE(ValidateOutputs(dir.Path(), {"gone"}));
  EXPECT_FALSE(ValidateOutputs("", {"a.txt"}));
}

}  // namespace
}  // namespace dovrik::plugin
