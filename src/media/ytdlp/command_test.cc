/*
 * Runs commands against small shell scripts in a temporary folder, so each case chooses its own
 * output and exit status; one test uses the yt-dlp of the host instead. The scripts are started as
 * real processes through Exec, Version and Libraries. Some leave files behind, which tell the test
 * that a script has started or how often it ran. The default folder and the library cache last for
 * the whole test process, so a case that depends on the cache uses a script path of its own.
 */
#include "media/ytdlp/command.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "media/internal/proc/tail.h"
#include "platform/env.h"
#include "platform/scoped_temp_dir.h"
#include "support/wait.h"

namespace dovrik::media::ytdlp {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;

core::Context Bg() { return core::Context::Background(); }

// Gives a test its temporary folder and the means to put scripts there.
class YtDlp : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  // A stand-in yt-dlp: an executable shell script.
  Command Script(const std::string& name, const std::string& body) const {
    // The stream is a temporary and closes at the end of this statement. That matters because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(Path(name)) << "#!/bin/sh\n" << body;
    ::chmod(Path(name).c_str(), 0755);
    return {.path = Path(name), .source = "settings"};
  }
  // Gives null when err holds no task error, so the pointer is asserted before the kind and
  // operation are read.
  static std::shared_ptr<const core::TaskError> TaskErr(const core::Error& err) {
    return core::As<core::TaskError>(err);
  }
  platform::ScopedTempDir dir_{"dovrik-ytdlp-test"};
};

// Both commands have a folder set, which must show up neither in the text nor in the JSON. The
// second has no arguments, and its JSON leaves that member out.
TEST_F(YtDlp, CommandTextAndJson) {
  Command python{.path = "/usr/bin/python3",
                 .args = {"-I", "-m", "yt_dlp"},
                 .source = "python",
                 .dir = "/somewhere"};
  Command plain{.path = "/usr/bin/yt-dlp", .source = "path", .dir = "/somewhere"};
  EXPECT_EQ(python.String(), "/usr/bin/python3 -I -m yt_dlp");
  EXPECT_EQ(plain.String(), "/usr/bin/yt-dlp");
  EXPECT_EQ(core::DumpJson(core::ToJson(python)),
            R"({"path":"/usr/bin/python3","args":["-I","-m","yt_dlp"],"source":"python"})");
  EXPECT_EQ(core::DumpJson(core::ToJson(plain)), R"({"path":"/usr/bin/yt-dlp","source":"path"})");
  EXPECT_FALSE(Command{}.Valid());
}

TEST_F(YtDlp, WorkingFolders) {
  // Neither a nor b exists yet, so the parent has to be made as well.
  Command own{.path = "x", .dir = Path("a/b")};
  auto dir = own.WorkDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, Path("a/b"));
  struct stat st;
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // Exactly 0700, whatever the umask of the test run: creating the folder alone would usually
  // leave it readable by others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto def = Command{.path = "x"}.WorkDir();
  ASSERT_TRUE(def.has_value()) << def.error().Message();
  EXPECT_EQ(fs::path(*def).parent_path(), fs::path(platform::TempDir()));
  EXPECT_TRUE(fs::path(*def).filename().string().starts_with("dovrik-ytdlp-")) << *def;
  // Another command without a folder gets the same one, since the default belongs to the process
  // and not to the command.
  EXPECT_EQ(Command{.path = "y"}.WorkDir().value_or(""), *def);

  // A regular file in the place of the parent makes the creation fail for every user, root
  // included, which missing permissions would not.
  std::ofstream(Path("file")) << "x";
  auto refused = Command{.path = "x", .dir = Path("file/sub")}.WorkDir();
  ASSERT_FALSE(refused.has_value());
  auto te = TaskErr(refused.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, ErrorKind::kIO);
  EXPECT_EQ(te->op, "ytdlp");
  EXPECT_EQ(te->message, "cannot create the yt-dlp working directory");
}

TEST_F(YtDlp, ExecRunsInTheWorkingFolderWithThePythonEnvironment) {
  ::setenv("PYTHONUTF8", "0", 1);
  // The script reports its folder, its arguments each followed by a bar, the five variables, and
  // how many PYTHONUTF8 entries its environment holds.
  Command cmd = Script("env",
                       "pwd; printf '%s|' \"$@\"; echo; "
                       "echo \"$PYTHONIOENCODING $PYTHONUTF8 $NO_COLOR $PYTHONDONTWRITEBYTECODE "
                       "$PYTHONSAFEPATH\"; env | grep -c '^PYTHONUTF8='\n");
  cmd.args = {"-m", "yt_dlp"};
  cmd.dir = Path("work");
  auto p = cmd.Exec(Bg(), {"--version", "a b"});
  ::unsetenv("PYTHONUTF8");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  proc::Tail out;
  p->options.out = &out;
  ASSERT_TRUE(p->Run().has_value());
  // The argument "a b" arrives in one piece and after the fixed ones. PYTHONUTF8 was 0 in the
  // parent; the value 1 and the count 1 show that it was replaced, not added a second time.
  EXPECT_EQ(out.String(), Path("work") + "\n-m|yt_dlp|--version|a b|\nutf-8 1 1 1 1\n1\n");
}

TEST_F(YtDlp, Versions) {
  struct Row {
    const char* name;
    std::string body;  // empty: a path that does not exist
    std::string version;
    std::string message;
  } rows[] = {
      {.name = "first non-blank line",
       .body = "echo; echo '  '; echo ' 2024.01.02 '; echo x\n",
       .version = "2024.01.02"},
      {.name = "nothing printed", .body = "exit 0\n", .message = "yt-dlp printed no version"},
      {.name = "failure", .body = "echo 1.0; exit 2\n", .message = "cannot run yt-dlp --version"},
      {.name = "missing", .body = "", .message = "cannot run yt-dlp --version"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows write their scripts to the same path one after another, which works because Version
    // keeps no cache.
    Command cmd = row.body.empty() ? Command{.path = Path("nope")} : Script("v", row.body);
    auto v = Version(Bg(), cmd);
    if (row.message.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_EQ(*v, row.version);
      continue;
    }
    // The failure row prints 1.0 and then exits with 2: the exit status decides, and the printed
    // text is not taken as a version.
    ASSERT_FALSE(v.has_value());
    auto te = TaskErr(v.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->kind, ErrorKind::kToolMissing);
    EXPECT_EQ(te->op, "probe");
    EXPECT_EQ(te->message, row.message);
  }

  // A command without a path is reported as missing yt-dlp, unlike the row above whose path is set
  // but leads nowhere.
  auto missing = Version(Bg(), Command{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(TaskErr(missing.error())->message, TaskErr(MissingYtDlpError())->message);

  // A caller's cancel gives the bare context error.
  Command slow = Script("slow", "touch '" + Path("started") + "'; exec sleep 300\n");
  auto [ctx, cancel] = core::WithCancel(Bg());
  // Cancels only once the script has left its file, so the cancel meets a running process and not
  // one about to start.
  std::jthread canceller([&, cancel] {
    testsupport::WaitUntil([&] { return fs::exists(Path("started")); });
    cancel();
  });
  auto cancelled = Version(ctx, slow);
  ASSERT_FALSE(cancelled.has_value());
  // Compared with the context error directly: it must not be wrapped in a task error.
  EXPECT_EQ(cancelled.error(), core::ErrCanceled);
}

TEST_F(YtDlp, RealToolVersionAndLibraries) {
  auto path = platform::LookPath("yt-dlp", platform::Getenv("PATH"));
  if (!path.has_value()) GTEST_SKIP() << "yt-dlp is not installed";
  Command cmd{.path = *path, .source = "path"};
  auto v = Version(Bg(), cmd);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // The test expects exactly this release on the host; without an installed yt-dlp it is skipped.
  EXPECT_EQ(*v, "2023.03.04");
  auto libs = Libraries(Bg(), cmd);
  ASSERT_TRUE(libs.has_value()) << libs.error().Message();
  EXPECT_TRUE(libs->contains("mutagen"));
}

TEST_F(YtDlp, LibrariesAreCachedWhileTheExecutableStaysTheSame) {
  // Each run of the script adds one line to this file, so counting lines counts real probes, which
  // a cached answer does not add to.
  std::string runs = Path("runs");
  std::string body = "echo run >> '" + runs +
                     "'\necho '[debug] Optional libraries: Mutagen-1.46.0, brotli' >&2\n"
                     "echo 'ERROR: not a valid URL' >&2; exit 1\n";
  Command cmd = Script("yt", body);
  auto count = [&] {
    std::ifstream in(runs);
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };
  for (int i = 0; i < 2; ++i) {
    auto libs = Libraries(Bg(), cmd);
    ASSERT_TRUE(libs.has_value()) << libs.error().Message();
    // The script exits with 1 after printing the line, and its libraries are accepted all the
    // same.
    EXPECT_EQ(*libs, (std::set<std::string>{"mutagen", "brotli"}));
  }
  EXPECT_EQ(count(), 1);
  // A replaced executable (here: a new size) is probed again at once.
  Script("yt", body + "\n");
  // cmd still names the same path, but the extra newline makes the file one byte larger. The
  // change is therefore seen even if both writes got the same modification time.
  ASSERT_TRUE(Libraries(Bg(), cmd).has_value());
  EXPECT_EQ(count(), 2);

  // Here a path that leads nowhere counts as missing yt-dlp, while Version answers the same path
  // with "cannot run yt-dlp --version".
  auto missing = Libraries(Bg(), Command{.path = Path("nope")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(TaskErr(missing.error())->message, TaskErr(MissingYtDlpError())->message);

  // A successful exit is not enough: without the library line the probe has no answer to give.
  auto silent = Libraries(Bg(), Script("silent", "exit 0\n"));
  ASSERT_FALSE(silent.has_value());
  auto te = TaskErr(silent.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, ErrorKind::kInternal);
  EXPECT_EQ(te->message, "yt-dlp did not report its optional libraries");
}

TEST(ParseLibraries, Lines) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    // No value means that the line was not there; an empty set means that it was there and listed
    // nothing.
    std::optional<std::set<std::string>> want;
  } rows[] = {
      {.name = "no line", .lines = {"[debug] Python 3.11", "other"}, .want = std::nullopt},
      {.name = "versions dropped, case lowered",
       .lines = {"x",
                 "[debug] Optional libraries: Cryptodome-3.11.0, brotli-1.0.9, "
                 "sqlite3-2.6.0"},
       .want = std::set<std::string>{"cryptodome", "brotli", "sqlite3"}},
      {.name = "names without version and leading dash stay whole",
       .lines = {"[debug] Optional libraries: Mutagen, -odd, two-part-name-1.0, ,"},
       .want = std::set<std::string>{"mutagen", "-odd", "two-part-name"}},
      {.name = "first line only",
       .lines = {"[debug] Optional libraries: a", "[debug] Optional libraries: b"},
       .want = std::set<std::string>{"a"}},
      {.name = "empty list",
       .lines = {"[debug] Optional libraries:"},
       .want = std::set<std::string>{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // In the row with the odd names, -odd keeps its dash because it is the first character,
    // two-part-name-1.0 loses only what follows its last dash, and the blank pieces at the end add
    // nothing.
    EXPECT_EQ(ParseLibraries(row.lines), row.want);
  }
}

}  // namespace
}  // namespace dovrik::media::ytdlp
