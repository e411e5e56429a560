// The post-action finalizer over real files: the loop and its stops, open's refusals, notify, scan
// with the real clamscan on a local signature, convert, and moves on one volume and into /dev/shm.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "automation/internal/recording_manager_testing.h"
#include "automation/internal/service_testing.h"
#include "core/errors.h"
#include "core/events.h"
#include "core/owned_dirs.h"
#include "platform/fs.h"
#include "security/scanner.h"
#include "support/recording_reporter.h"

namespace dovrik::automation {
namespace {

namespace fs = std::filesystem;

// Leaving params out gives the action an empty map, so an action that needs a value, such as a
// move without dir, fails on the missing value.
core::PostAction Act(core::PostActionType type, core::StringMap params = {}) {
  return core::PostAction{.type = type, .params = std::move(params)};
}

// The error_code overload turns a missing folder into an empty list instead of an exception, so an
// empty result does not prove that the folder exists. The names are sorted because directory
// iteration has no fixed order.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A failed read becomes a placeholder text, so the comparison in the test fails and shows it. The
// limit, 64 << 20, is 64 MiB.
std::string Read(const std::string& path) {
  return platform::ReadFileLimited(path, 64 << 20).value_or("<unreadable>");
}

// Runs the finalizer of a real Service over a temporary home. A test makes a task, passes its
// actions to Run, then checks the returned error, the reporter in rep_, the recorded opens and the
// files on disk.
class PostActionsTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  // Builds the service again from new options, for tests that change the settings or need another
  // function in Options. What home_, engine_ and opened_ hold is kept, so opens recorded before a
  // rebuild still count after it.
  void Make(const std::function<void(Options&)>& tweak = {}) {
    // The old service goes first, so that two are never alive at once over the same home_ and
    // engine_.
    svc_.reset();
    Options o = home_.ServiceOptions(engine_);
    // Records the path instead of starting a program. The lock is the one Opened() takes, since a
    // finalizer may run on another thread than the test.
    o.open = [this](const std::string& path) -> core::Result<void> {
      std::lock_guard lock(mu_);
      opened_.push_back(path);
      return {};
    };
    // Applied after the defaults, so a tweak can replace even the recording open function, as the
    // test without an opener does.
    if (tweak) tweak(o);
    svc_ = Service::New(std::move(o)).value();
  }
  // Returns a copy, so no lock is held while a test compares it. A reference from Opened().back()
  // lasts only until the end of the full expression.
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // A finished single-file task whose file lies in the download folder.
  core::Task FileTask(const std::string& name, std::string_view content = "data") {
    // The id is the same for each file task, so entries in the home's log add up under t1 across
    // the runs of one test.
    core::Task t;
    t.id = "t1";
    t.kind = core::Kind::kHTTP;
    t.dir = home_.tmp.Path("dl");
    t.name = name;
    t.path = home_.tmp.Write("dl/" + name, content);
    t.files = {t.path};
    return t;
  }
  // Takes whatever reporter rep_ holds now, so a new reporter must be installed before this is
  // called, as Run does.
  core::FinalizeContext Context(const core::Task& t) {
    return core::FinalizeContext{.report = rep_, .files = t.files};
  }
  // Calls the finalizer on the test's own thread, so its results can be read as soon as this
  // returns. A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
  void Finalize(core::Task& t, core::FinalizeContext& fc,
                const core::Context& ctx = core::Context::Background()) {
    auto r = svc_->PostActionsFinalizer()->Finalize(ctx, t, fc);
    ASSERT_TRUE(r) << "the finalizer never fails";
  }
  // Runs actions on t and returns the first failure's logged error, or "".
  std::string Run(core::Task& t, std::vector<core::PostAction> actions) {
    // A fresh reporter for each run: the warnings, phases and entries a test reads afterwards
    // belong to the last Run alone.
    rep_ = std::make_shared<testsupport::RecordingReporter>();
    // Only the action list is replaced. Path, name, files and meta stay as the previous run left
    // them, which lets a test run a second action on a moved or converted task.
    t.options.post_actions = std::move(actions);
    core::FinalizeContext fc = Context(t);
    Finalize(t, fc);
    auto failed = rep_->Named("post action failed");
    // Only the first failure is returned, so a list that continued past one and failed again shows
    // the later failure only in rep_.
    return failed.empty() ? "" : failed.front().attrs.at("error");
  }
  std::string Dl(const std::string& rel = "") const {
    return rel.empty() ? home_.tmp.Path("dl") : home_.tmp.Path("dl/" + rel);
  }

  // The tests of rule names rely on this date: their {date} is expected to render as 2024-05-01.
  AutomationHome home_{At("2024-05-01T10:00:00Z")};
  RecordingManager engine_;
  std::shared_ptr<testsupport::RecordingReporter> rep_ =
      std::make_shared<testsupport::RecordingReporter>();
  // Declared after home_ and engine_, so it is destroyed before the two objects it was built from.
  std::unique_ptr<Service> svc_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

TEST_F(PostActionsTest, OnlyTrueContinuesAfterAFailure) {
  // Created before the first run so that it sees the notification the third run causes.
  EventLog events(engine_.Status().Events());
  for (std::string cont : {"TRUE", "yes", "true"}) {
    SCOPED_TRACE(cont);
    core::Task t = FileTask("a.txt");
    // A move without dir fails before it touches a file, which makes it a convenient failing first
    // action. Only the exact text "true" lets the notify after it run; "TRUE" and "yes" stop the
    // list.
    EXPECT_EQ(Run(t, {Act(core::PostActionType::kMove, {{"continueOnError", cont}}),
                      Act(core::PostActionType::kNotify)}),
              "move: no destination directory");
    auto failed = rep_->Named("post action failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 4);
    EXPECT_EQ(failed[0].attrs.at("action"), "move");
    EXPECT_EQ(failed[0].attrs.at("index"), "0");
    // The warning is raised once for the failure, also when the list goes on.
    EXPECT_EQ(rep_->Warnings(), std::vector<std::string>{"post_action_failed"});
    // The failed move logs no such entry, so the single one under "true" is the notify's.
    EXPECT_EQ(rep_->Named("post action done").size(), cont == "true" ? 1u : 0u);
  }
  // The home's log is not replaced between runs, unlike rep_: one failed move in each of three
  // runs gives 3.
  EXPECT_EQ(home_.LogCount("automation: post action failed", {{"task", "t1"}, {"action", "move"}}),
            3);
  EXPECT_EQ(events.Notifications(),
            std::vector<std::string>{"success Download processed: a.txt is ready."});
  auto n = events.Of(core::kEventNotification);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]->notification->action, "open");
  EXPECT_EQ(n[0]->task_id, "t1");

  // An unknown type stops the list.
  core::Task t = FileTask("b.txt");
  // continueOnError is "true" here and still does not help: the open that follows must not run.
  // The type's name is empty in the message.
  EXPECT_EQ(Run(t, {Act(core::PostActionType::kNone, {{"continueOnError", "true"}}),
                    Act(core::PostActionType::kOpen)}),
            "unknown post action \"\"");
  EXPECT_TRUE(Opened().empty());
}

TEST_F(PostActionsTest, ACancelledFinalizationStopsBeforeTheNextAction) {
  core::Task t = FileTask("a.txt");
  t.options.post_actions = {Act(core::PostActionType::kOpen), Act(core::PostActionType::kOpen)};
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the finalizer starts, so the outcome does not depend on timing. No action has
  // run yet, hence both count as remaining.
  cancel();
  core::FinalizeContext fc = Context(t);
  Finalize(t, fc, ctx);
  auto stopped = rep_->Named("post actions interrupted");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].attrs.at("remaining"), "2");
  EXPECT_EQ(rep_->Warnings(), std::vector<std::string>{"post_action_failed"});
  EXPECT_TRUE(Opened().empty());

  // Without a reporter nothing breaks.
  core::FinalizeContext bare{.files = t.files};
  // Uses the default background context, not the cancelled one, so both opens run and the count
  // goes from 0 to 2.
  Finalize(t, bare);
  EXPECT_EQ(Opened().size(), 2u);
}

TEST_F(PostActionsTest, OpenRefusesProgramsAndUnknownTypes) {
  // An empty error means the file must open; otherwise error is a part of the expected message. In
  // the rtl_override row, U+202E makes the text after it display right to left, so "txt.exe" shows
  // as "exe.txt" and the program looks like a text file.
  struct Row {
    std::string name, content, error;
  } rows[] = {
      {"notes.txt", "plain notes", ""},
      {"setup.exe", "MZ\x90", "executable"},
      {"report.pdf.exe", "MZ\x90",
       "forbidden: report.pdf.exe looks like a program (executable, double_extension) and is not "
       "opened automatically"},
      {"evil\u202Etxt.exe", "MZ", "rtl_override"},
      {"data.xyz", "stuff",
       "forbidden: data.xyz is not a known document, image, audio, video or archive type and is "
       "not opened automatically"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    core::Task t = FileTask(r.name, r.content);
    // opened_ keeps growing over the rows, so each row compares with the count taken just before
    // its run.
    size_t before = Opened().size();
    std::string err = Run(t, {Act(core::PostActionType::kOpen)});
    if (r.error.empty()) {
      EXPECT_EQ(err, "");
      ASSERT_EQ(Opened().size(), before + 1);
      EXPECT_EQ(Opened().back(), t.path);
    } else {
      EXPECT_NE(err.find(r.error), std::string::npos) << err;
      EXPECT_TRUE(err.starts_with("forbidden: ")) << err;
      EXPECT_EQ(Opened().size(), before);
    }
  }
  // A folder opens.
  core::Task folder;
  // This task has no files at all; the open works from path alone.
  folder.id = "t2";
  folder.dir = Dl();
  folder.path = Dl("album");
  fs::create_directories(folder.path);
  EXPECT_EQ(Run(folder, {Act(core::PostActionType::kOpen)}), "");
  EXPECT_EQ(Opened().back(), folder.path);

  Make([](Options& o) { o.open = nullptr; });
  // A name that opened without trouble above, so the error can only come from the missing open
  // function.
  core::Task t = FileTask("notes.txt");
  EXPECT_EQ(Run(t, {Act(core::PostActionType::kOpen)}),
            "feature not available: opening files is not available");
}

TEST_F(PostActionsTest, AnInfectedFileIsNeverOpened) {
  // The scan needs the real program, so without it the test is skipped rather than failed.
  if (::access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamscan is not installed";
  // Real clamscan reading only a signature of the test payload.
  home_.tmp.Write("db/test.hdb", "dc525e6c441326342f02f6b81648d5ea:20:Dovrik.Test.Sig\n");
  core::AVSettings av{.mode = "custom",
                      .command = "/usr/bin/clamscan",
                      .args = {"--no-summary", "--database=" + home_.tmp.Path("db"), "{file}"}};
  // The settings change before Make, so the new service is built with them already in place.
  home_.Change([&](core::Settings& s) { s.security.av_scan = av; });
  int built = 0;
  Make([&](Options& o) {
    o.scanner_factory = [&](const core::AVSettings& settings) {
      // Counts how often a scanner is built, to show below that two scans share one.
      ++built;
      return std::make_shared<security::Scanner>(settings);
    };
  });
  // The text is 19 characters and a newline, the 20 bytes the signature line gives as the file's
  // size. Changing a single byte of it would stop the match.
  core::Task bad = FileTask("signed.pdf", "dovrik test payload\n");
  // The scan carries continueOnError "true", yet an infection stops the list all the same, so the
  // open after it never gets the file.
  std::string err = Run(bad, {Act(core::PostActionType::kScan, {{"continueOnError", "true"}}),
                              Act(core::PostActionType::kOpen)});
  // clamscan itself appends ".UNOFFICIAL" to the name of a signature that does not come from its
  // official databases.
  EXPECT_EQ(err, "the antivirus reported an infection (custom, Dovrik.Test.Sig.UNOFFICIAL)");
  EXPECT_TRUE(Opened().empty());
  EXPECT_EQ(rep_->Warnings(), (std::vector<std::string>{"av_infected", "post_action_failed"}));
  EXPECT_EQ(rep_->Phases(), std::vector<std::string>{"scanning"});

  core::Task good = FileTask("clean.pdf", "%PDF-1.4 nothing here\n");
  // Runs on the same service as the infected file, so the second scan finds the cached scanner and
  // built stays 1.
  EXPECT_EQ(Run(good, {Act(core::PostActionType::kScan), Act(core::PostActionType::kOpen)}), "");
  EXPECT_EQ(Opened(), std::vector<std::string>{good.path});
  auto clean = rep_->Named("antivirus scan clean");
  ASSERT_EQ(clean.size(), 1u);
  EXPECT_EQ(clean[0].attrs.at("engine"), "custom");
  EXPECT_EQ(built, 1) << "one scanner for unchanged settings";

  // No verdict: av_unavailable, and the list stops.
  home_.Change([&](core::Settings& s) { s.security.av_scan.mode = "off"; });
  Make();
  core::Task off = FileTask("off.pdf");
  EXPECT_EQ(Run(off, {Act(core::PostActionType::kScan), Act(core::PostActionType::kOpen)}),
            "scan: antivirus scanning is disabled");
  EXPECT_EQ(rep_->Warnings(), (std::vector<std::string>{"av_unavailable", "post_action_failed"}));
}

TEST_F(PostActionsTest, ConvertAddsWhatItWrote) {
  // The default options bring no convert function, which is why the first run reports the feature
  // as not available.
  core::Task t = FileTask("song.flac");
  EXPECT_EQ(Run(t, {Act(core::PostActionType::kConvert)}),
            "feature not available: media conversion is not available");

  // The convert function below refers to these two variables, so a later run can be given another
  // answer without building the service again.
  std::vector<std::string> answer;
  core::StringMap seen;
  Make([&](Options& o) {
    o.convert = [&](const core::Context&, const std::string& path,
                    const core::StringMap& params) -> core::Result<std::vector<std::string>> {
      EXPECT_EQ(path, t.path);
      seen = params;
      // at() throws when the key is missing, so each run against this function must pass a format.
      if (params.at("format") == "bad") {
        return core::Fail(core::Error::New("unsupported conversion format bad"));
      }
      return answer;
    };
  });
  // answer is still empty: a conversion that wrote nothing succeeds and leaves no convertedTo
  // entry.
  EXPECT_EQ(Run(t, {Act(core::PostActionType::kConvert, {{"format", "mp3"}, {"x", "1"}})}), "");
  EXPECT_EQ(seen, (core::StringMap{{"format", "mp3"}, {"x", "1"}}));
  EXPECT_FALSE(t.meta.contains("convertedTo"));
  EXPECT_EQ(rep_->Phases(), std::vector<std::string>{"converting"});

  // Of these five answers, the empty and the relative one are dropped, and "./song.ogg" is
  // normalized to "song.ogg". The source itself stays in convertedTo but is not added to files a
  // second time, so files ends with three entries.
  answer = {Dl("song.mp3"), "", "relative.mp3", Dl("./song.ogg"), t.path};
  EXPECT_EQ(Run(t, {Act(core::PostActionType::kConvert, {{"format", "mp3"}})}), "");
  EXPECT_EQ(t.meta.at("convertedTo"), Dl("song.mp3") + "\n" + Dl("song.ogg") + "\n" + t.path);
  EXPECT_EQ(t.files, (std::vector<std::string>{t.path, Dl("song.mp3"), Dl("song.ogg")}));
  // The converted files join the task, but its main path stays the source.
  EXPECT_EQ(t.path, Dl("song.flac"));

  EXPECT_EQ(Run(t, {Act(core::PostActionType::kConvert, {{"format", "bad"}})}),
            "convert: unsupported conversion format bad");
}

// A name a server chose reaches an allowed Perl program as one argument and runs nothing, while a
// command that would splice it into the program's own text cannot even be configured.
TEST_F(PostActionsTest, AServersNameReachesACommandAsOneArgumentOnly) {
  // Here {name} sits inside the Perl program's text. The settings update itself refuses that, so
  // no command has to run for the error to appear.
  auto spliced = home_.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.automation.allowed_commands = core::List<core::CommandSpec>{
        {.id = "got", .path = "/usr/bin/perl", .args = {"-e", "print \"got {name}\\n\""}}};
    return {};
  });
  ASSERT_FALSE(spliced);
  EXPECT_EQ(spliced.error().Message(),
            "automation.allowedCommands[0].args[1]: {name} must be a whole argument or the whole "
            "value of a --flag=: inside a larger one, the program would read a value that a server "
            "chose as part of its own text; read it from the DOVRIK_* environment variables "
            "instead (DOVRIK_FILE, DOVRIK_DIR, DOVRIK_NAME, DOVRIK_TASK_ID, DOVRIK_CATEGORY)");

  // Now {name} is an argument of its own. The program prints how many arguments it got and the
  // first of them, so a name split at its spaces would show as a count above 1.
  home_.Change([](core::Settings& s) {
    s.automation.allowed_commands = core::List<core::CommandSpec>{
        {.id = "got",
         .path = "/usr/bin/perl",
         .args = {"-e", "print scalar(@ARGV), \" got $ARGV[0]\\n\"", "{name}"}}};
  });
  Make();
  // The names try a shell substitution, a break out of a quoted Perl string, and backticks with a
  // separator and a space. Run as code, each would create a file called pwned.
  for (const std::string name :
       {"$(touch pwned)", "\";system(\"touch pwned\");\"", "`touch pwned`; x.txt"}) {
    SCOPED_TRACE(name);
    core::Task t = FileTask(name);
    EXPECT_EQ(Run(t, {Act(core::PostActionType::kCommand, {{"commandId", "got"}})}), "");
    auto finished = rep_->Named("command finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].attrs.at("output"), "1 got " + name + "\n");
    // A relative "pwned" would land in the command's temporary working directory, and this log
    // entry reports files left there. The check of the download folder below covers the other
    // place it could appear.
    EXPECT_TRUE(rep_->Named("command wrote files to its temporary working directory, which was "
                            "deleted: write to {dir} or an absolute path")
                    .empty())
        << "the name ran as a command";
    EXPECT_EQ(Entries(Dl()), std::vector<std::string>{name});
    // Removed so that the next name is again the only entry in the download folder.
    fs::remove(t.path);
  }
}

TEST_F(PostActionsTest, MoveChoosesAFreeNameAndTheTaskFollows) {
  home_.tmp.Write("dl/out/a.tar.gz", "first");
  home_.tmp.Write("dl/out/a (1).tar.gz", "second");
  core::Task t = FileTask("a.tar.gz", "mine");
  core::AddOwnedDir(&t, Dl());  // ignored: a root, never owned
  // The folder is trimmed and, being relative, taken from the download folder: " out " becomes
  // dl/out. Both "a.tar.gz" and "a (1).tar.gz" exist there, so the file becomes "a (2).tar.gz",
  // with the number before the whole double extension.
  EXPECT_EQ(Run(t, {Act(core::PostActionType::kMove, {{"dir", " out "}})}), "");
  EXPECT_EQ(t.path, Dl("out/a (2).tar.gz"));
  EXPECT_EQ(t.dir, Dl("out"));
  EXPECT_EQ(t.name, "a (2).tar.gz");
  EXPECT_EQ(t.files, std::vector<std::string>{t.path});
  EXPECT_EQ(Read(t.path), "mine");
  EXPECT_EQ(Read(Dl("out/a.tar.gz")), "first");
  EXPECT_EQ(rep_->Phases(), std::vector<std::string>{"moving"});

  // Into the folder that holds it already: nothing happens.
  EXPECT_EQ(Run(t, {Act(core::PostActionType::kMove, {{"dir", Dl("out")}})}), "");
  // The file does not collide with itself, so no "a (3).tar.gz" appears.
  EXPECT_EQ(t.path, Dl("out/a (2).tar.gz"));
}

TEST_F(PostActionsTest, MoveOfAFolderRelocatesItsFilesAndOwnedFolders) {
  core::Task t;
  t.id = "t1";
  t.dir = Dl();
  t.name = "album";
  t.path = Dl("album");
  home_.tmp.Write("dl/album/cd1/a.flac", "a");
  home_.tmp.Write("dl/album/b.flac", "b");
  // The last entry lies outside the moved folder. It must keep its path, while entries below
  // dl/album get the new prefix: dl/album/cd1/a.flac becomes music/album/cd1/a.flac.
  t.files = {Dl("album/cd1/a.flac"), Dl("album/b.flac"), Dl("elsewhere.txt")};
  core::AddOwnedDir(&t, Dl("album"));
  core::AddOwnedDir(&t, Dl("album/cd1"));
  EXPECT_EQ(Run(t, {Act(core::PostActionType::kMove, {{"dir", home_.tmp.Path("music")}})}), "");
  EXPECT_EQ(t.path, home_.tmp.Path("music/album"));
  EXPECT_EQ(t.dir, home_.tmp.Path("music"));
  EXPECT_EQ(t.files,
            (std::vector<std::string>{home_.tmp.Path("music/album/cd1/a.flac"),
                                      home_.tmp.Path("music/album/b.flac"), Dl("elsewhere.txt")}));
  // Ownership follows the move: the new paths are owned and the old ones forgotten, so a later
  // check of an old path does not claim a folder the task has left.
  EXPECT_TRUE(core::OwnsDir(&t, home_.tmp.Path("music/album/cd1")));
  EXPECT_FALSE(core::OwnsDir(&t, Dl("album")));
  EXPECT_EQ(Read(home_.tmp.Path("music/album/cd1/a.flac")), "a");
  struct stat st;
  ASSERT_EQ(::stat(home_.tmp.Path("music").c_str(), &st), 0);
  // The move created the missing target folder itself. The mask drops the file type bits and
  // leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(PostActionsTest, MoveRefusesSharedFoldersAndItsOwnInside) {
  // A multi-file download whose path is its own folder, and one whose path is the download root.
  core::Task own;
  own.id = "t1";
  own.dir = Dl("pack");
  own.path = Dl("pack");
  home_.tmp.Write("dl/pack/x.bin", "x");
  core::Task root = own;
  // dir now differs from path, so this refusal comes from path being the download root and not
  // from the rule the first row tests.
  root.dir = home_.tmp.Path("elsewhere");
  root.path = Dl();
  struct Row {
    std::string name;
    core::Task task;
    std::string dir, error;
  } rows[] = {
      {"own folder", own, "/tmp/target-never-made",
       "move: " + Dl("pack") + " is a folder shared with other files and is not moved as a whole"},
      {"download root", root, "/tmp/target-never-made",
       "move: " + Dl() + " is a folder shared with other files and is not moved as a whole"},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Run(r.task, {Act(core::PostActionType::kMove, {{"dir", r.dir}})}), r.error);
  }
  // The refusal comes before the target folder is created, so a refused move leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists("/tmp/target-never-made"));

  core::Task inside;
  inside.id = "t3";
  inside.dir = Dl();
  inside.path = Dl("tree");
  home_.tmp.Write("dl/tree/f", "f");
  // The relative target resolves to dl/tree/sub, which lies inside the dl/tree being moved.
  EXPECT_EQ(Run(inside, {Act(core::PostActionType::kMove, {{"dir", "tree/sub"}})}),
            "move: " + Dl("tree/sub") + " cannot be moved inside itself");
  EXPECT_EQ(Read(Dl("tree/f")), "f");
}

TEST_F(PostActionsTest, RenameTakesTheNextFreeName) {
  home_.tmp.Write("dl/file-1.txt", "1");
  home_.tmp.Write("dl/file-2.txt", "2");
  home_.tmp.Write("dl/report.txt", "r");
  // {counter} takes the first free number: file-1 and file-2 exist, so the result is file-3. A
  // template without it gets a collision number instead, "report (1).txt". The extension is kept
  // when the template names none, and not doubled when it ends in {ext}. A template that renders
  // the present name changes nothing.
  struct Row {
    std::string name, tmpl, want, error;
    core::Kind kind = core::Kind::kHTTP;
    // With 2, the loop adds a second path to the task's list. That file is not written, because
    // the refusal depends on the list alone.
    int files = 1;
  } rows[] = {
      {"a.txt", "file-{counter}", "file-3.txt", ""},
      {"b.txt", "report", "report (1).txt", ""},
      {"Movie.MKV", "{name}.{ext}", "Movie.MKV", ""},
      {"c.txt", "  ", "c.txt", "rename: no template"},
      {"d.txt", "..", "d.txt", "rename: template \"..\" renders an empty name"},
      {"one.iso", "{name}-t", "one-t.iso", "", core::Kind::kTorrent},
      {"many.iso", "{name}-t", "many.iso",
       "rename: multi-file torrents keep the names of their metadata", core::Kind::kTorrent, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name + " " + r.tmpl);
    // The content is the file's original name, so reading the file at the expected path proves
    // that this very file ended up there.
    core::Task t = FileTask(r.name, r.name);
    t.kind = r.kind;
    if (r.files > 1) t.files.push_back(Dl("other.iso"));
    EXPECT_EQ(Run(t, {Act(core::PostActionType::kRename, {{"template", r.tmpl}})}), r.error);
    EXPECT_EQ(t.name, r.want);
    EXPECT_EQ(t.path, Dl(r.want));
    EXPECT_EQ(Read(Dl(r.want)), r.name);
  }
  // The file that already had the name was not overwritten.
  EXPECT_EQ(Read(Dl("report.txt")), "r");
}

TEST_F(PostActionsTest, ARuleNameIsAppliedAgainOnlyWhenTheFileLostIt) {
  // A task whose rule once rendered "Name-2024-05-01.ext", now carrying another name. No file is
  // written, as the check works on names and meta alone.
  auto ruled = [&](const std::string& name) {
    core::Task t;
    t.id = "t1";
    t.kind = core::Kind::kHTTP;
    t.name = name;
    t.meta = {{"nameSource", "rule:r1"},
              {"automation.renameTemplate", "{name}-{date}"},
              {"automation.renamedTo", "Name-2024-05-01.ext"}};
    return t;
  };
  core::RuleNameFunc names = svc_->RuleNames();
  // Named under a collision number: kept, and the post actions need not run for the check.
  core::Task kept = ruled("Name-2024-05-01 (2).ext");
  // An empty answer means that the name stays. "(2)" is a collision number on the rule's own name,
  // so the file has not lost it.
  EXPECT_EQ(names(kept, kept.name, rep_.get()), "");
  EXPECT_EQ(Run(kept, {}), "");
  EXPECT_EQ(kept.name, "Name-2024-05-01 (2).ext");
  EXPECT_TRUE(rep_->Warnings().empty());

  // The server gave another name: the template runs again on it, before anything is placed.
  core::Task other = ruled("server.ext");
  // The template runs on the new name: {name} is "server", {date} is 2024-05-01, and the extension
  // is kept. renamedTo then follows, so the new name counts as the rule's own.
  EXPECT_EQ(names(other, other.name, rep_.get()), "server-2024-05-01.ext");
  EXPECT_EQ(other.meta.at("automation.renamedTo"), "server-2024-05-01.ext");

  // A template that renders nothing is a warning, and the name stays.
  core::Task empty = ruled("x.ext");
  empty.meta["automation.renameTemplate"] = "..";
  // names is called directly here, not through Run, so the reporter has to be replaced by hand.
  rep_ = std::make_shared<testsupport::RecordingReporter>();
  EXPECT_EQ(names(empty, empty.name, rep_.get()), "");
  EXPECT_EQ(rep_->Warnings(), std::vector<std::string>{"post_action_failed"});
  auto failed = rep_->Named("rule rename failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs.at("error"), "rename: template \"..\" renders an empty name");
  // The failed rendering leaves the recorded name as it was.
  EXPECT_EQ(empty.meta.at("automation.renamedTo"), "Name-2024-05-01.ext");

  // Not a rule's name, or a torrent: left alone.
  core::Task user = ruled("server.ext");
  user.meta["nameSource"] = "user";
  core::Task torrent = ruled("server.ext");
  torrent.kind = core::Kind::kTorrent;
  for (core::Task* t : {&user, &torrent}) {
    // The reporter may be null here.
    EXPECT_EQ(names(*t, t->name, nullptr), "");
    EXPECT_EQ(t->meta.at("automation.renamedTo"), "Name-2024-05-01.ext");
  }
}

// A rename cannot cross file systems, so a move between two volumes has to copy and then delete.
// These tests need the temporary folder and /dev/shm to be different volumes.
class CrossVolumeMove : public PostActionsTest {
 protected:
  void SetUp() override {
    // The base class builds the service, so it must run first. A skip during SetUp also keeps the
    // test body from running.
    PostActionsTest::SetUp();
    if (shm_.Path().empty()) GTEST_SKIP() << "no /dev/shm";
    struct stat a, b;
    ASSERT_EQ(::stat(home_.tmp.Path().c_str(), &a), 0);
    ASSERT_EQ(::stat(shm_.Path().c_str(), &b), 0);
    // Equal device numbers mean one volume, where a plain rename would do and the copy would go
    // untested.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "the temporary folder and /dev/shm are one volume";
  }
  platform::ScopedTempDir shm_{"dovrik-automation-shm", "/dev/shm"};
};

TEST_F(CrossVolumeMove, CopiesThenRemovesTheSourceOrLeavesItWhole) {
  // 3 << 20 is 3 MiB, or 3145728 bytes; the size read back shows that the copy is complete.
  core::Task t = FileTask("big.bin", std::string(3 << 20, 'z'));
  EXPECT_EQ(Run(t, {Act(core::PostActionType::kMove, {{"dir", shm_.Path("in")}})}), "");
  EXPECT_EQ(t.path, shm_.Path("in/big.bin"));
  EXPECT_EQ(Read(t.path).size(), size_t{3 << 20});
  EXPECT_FALSE(fs::exists(Dl("big.bin")));

  // A folder whose copy fails midway (a pipe after a regular file): the source stays whole, and
  // nothing of the copy is left on the other volume.
  core::Task f;
  f.id = "t2";
  f.dir = Dl();
  f.path = Dl("set");
  home_.tmp.Write("dl/set/a.txt", "a");
  // A named pipe cannot be copied like a regular file, which gives a dependable failure partway
  // through the folder.
  ASSERT_EQ(::mkfifo(Dl("set/b.pipe").c_str(), 0600), 0);
  f.files = {Dl("set/a.txt")};
  std::string err = Run(f, {Act(core::PostActionType::kMove, {{"dir", shm_.Path("out")}})});
  EXPECT_TRUE(err.starts_with("move: ")) << err;
  EXPECT_NE(err.find("cannot move b.pipe: unsupported file type"), std::string::npos) << err;
  // An empty list fits both an emptied target folder and one that is not there; either way nothing
  // of the copy remains.
  EXPECT_EQ(Entries(shm_.Path("out")), std::vector<std::string>{});
  EXPECT_EQ(Entries(Dl("set")), (std::vector<std::string>{"a.txt", "b.pipe"}));
  // The task's path and files still name the source, so a failed move leaves the task matching
  // what is on disk.
  EXPECT_EQ(f.path, Dl("set"));
  EXPECT_EQ(f.files, std::vector<std::string>{Dl("set/a.txt")});
}

}  // namespace
}  // namespace dovrik::automation
