/*
 * Checks the moves and copies against real files, on one volume and across two. Plain tests work
 * in one TestDir under /tmp; those on CrossDeviceTest move from /tmp to /dev/shm, which makes
 * rename fail with EXDEV and forces the copy path. Hooks are used both to record the order of
 * events and to disturb a move halfway. Most tests look at three things afterwards: the source,
 * the destination, and whether a stage or temporary file was left.
 */
#include "segfile/move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/sys_error.h"
#include "segfile/internal/move_util.h"
#include "segfile/files_testing.h"

namespace dovrik::segfile {
namespace {

using testing::PathExists;
using testing::ReadAll;
using testing::TestDir;

// One context that is never canceled, shared by the tests; the static also keeps the returned
// reference valid.
const core::Context& Bg() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

// Sorted because directory_iterator gives no fixed order. Names with a leading dot are listed too,
// so a forgotten stage file makes a comparison fail.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A folder on the main disk and one in /dev/shm: a real move across volumes on these machines.
class CrossDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a source folder the test fails, but a missing /dev/shm or a shared volume only skips
    // it: there a rename would succeed and the copy path would not run.
    ASSERT_TRUE(src_.Ok());
    if (!dst_.Ok()) GTEST_SKIP() << "no /dev/shm";
    struct stat a, b;
    ASSERT_EQ(::stat(src_.Path().c_str(), &a), 0);
    ASSERT_EQ(::stat(dst_.Path().c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/tmp and /dev/shm are one volume here";
  }
  // Both folders are made anew for each test and removed with the fixture, so names may repeat
  // between tests.
  TestDir src_;
  TestDir dst_{"/dev/shm"};
};

TEST(RenameNoReplace, RefusesEveryExistingTarget) {
  TestDir d;
  struct Row {
    const char* name;
    // src_dir and dst_dir choose a folder instead of a file. dst_empty leaves the target folder
    // without content, and then there is nothing to compare afterwards.
    bool src_dir, dst_dir, dst_empty;
  } rows[] = {
      {"file onto file", false, false, false},        {"folder onto folder", true, true, false},
      {"folder onto empty folder", true, true, true}, {"file onto folder", false, true, true},
      {"folder onto file", true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string src = d / (std::string(row.name) + ".src");
    std::string dst = d / (std::string(row.name) + ".dst");
    if (row.src_dir) {
      // Write creates parent folders, so writing "inner" also makes the ".src" folder.
      d.Write(std::string(row.name) + ".src/inner", "source");
    } else {
      d.Write(std::string(row.name) + ".src", "source");
    }
    if (row.dst_dir) {
      std::filesystem::create_directory(dst);
      if (!row.dst_empty) d.Write(std::string(row.name) + ".dst/other", "dest");
    } else {
      d.Write(std::string(row.name) + ".dst", "dest");
    }
    auto got = RenameNoReplace(src, dst);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), core::ErrConflict));
    EXPECT_EQ(got.error().Message(), "conflict: " + dst + " already exists");
    // A conflict taken for EXDEV would send the callers into the copy path.
    EXPECT_FALSE(IsCrossDevice(got.error()));
    // A refusal must leave both sides as they were, so the contents are read back and not just the
    // names.
    EXPECT_EQ(ReadAll(row.src_dir ? src + "/inner" : src), "source");
    if (!row.dst_empty) {
      EXPECT_EQ(ReadAll(row.dst_dir ? dst + "/other" : dst), "dest");
    }
  }
}

// Moves a folder with its content, then a file out of that folder, then a name that does not
// exist.
TEST(RenameNoReplace, RenamesFilesAndFolders) {
  TestDir d;
  d.Write("a/f", "1");
  ASSERT_TRUE(RenameNoReplace(d / "a", d / "b"));
  EXPECT_EQ(ReadAll(d / "b/f"), "1");
  ASSERT_TRUE(RenameNoReplace(d / "b/f", d / "g"));
  EXPECT_EQ(ReadAll(d / "g"), "1");
  auto missing = RenameNoReplace(d / "nope", d / "x");
  ASSERT_FALSE(missing);
  // The errno must survive the wrapping, as callers tell a missing source from other failures by
  // it and not by the text.
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(),
            "rename " + (d / "nope") + " " + (d / "x") + ": no such file or directory");
}

// The two names reach the same message by different ways. The link fails in open with ELOOP; the
// pipe opens and is refused by its type. No process writes to the pipe, so a blocking open would
// hang here.
TEST(CopyFile, RefusesWhatIsNotARegularFile) {
  TestDir d;
  d.Write("real", "x");
  ASSERT_EQ(::symlink((d / "real").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  for (std::string name : {"link", "pipe"}) {
    SCOPED_TRACE(name);
    auto got = CopyFile(Bg(), d / name, d / "out");
    ASSERT_FALSE(got);
    EXPECT_EQ(core::As<core::TaskError>(got.error())->message,
              (d / name) + " is not a regular file");
    EXPECT_EQ(core::As<core::TaskError>(got.error())->op, "move");
    // Both refusals come before the destination is opened, so it must not exist even as an empty
    // file.
    EXPECT_FALSE(PathExists(d / "out"));
  }
}

TEST(CopyFile, KeepsModeAndTimeAndCancels) {
  TestDir d;
  // 3 MiB is more than one 1 MiB chunk but well inside a single 64 MiB step.
  std::string data(3 << 20, 'q');
  d.Write("src", data);
  ASSERT_EQ(::chmod((d / "src").c_str(), 0751), 0);
  // The odd nanoseconds show that the time is kept in full and not cut to whole seconds; 0751
  // differs from the 0600 the copy is created with.
  struct timespec times[2] = {{1'600'000'000, 123456789}, {1'600'000'000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "src").c_str(), times, 0), 0);
  d.Write("dst", std::string(10 << 20, 'o'));  // overwritten and cut
  ASSERT_TRUE(CopyFile(Bg(), d / "src", d / "dst"));
  EXPECT_EQ(ReadAll(d / "dst"), data);
  struct stat st;
  ASSERT_EQ(::stat((d / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);

  auto [ctx, cancel] = core::WithCancel(Bg());
  cancel();
  // The context is first looked at after the destination was created, so the missing "partial"
  // shows that the failure path removed it.
  auto got = CopyFile(ctx, d / "src", d / "partial");
  ASSERT_FALSE(got);
  EXPECT_EQ(core::As<core::TaskError>(got.error())->kind, core::ErrorKind::kCanceled);
  EXPECT_EQ(core::As<core::TaskError>(got.error())->message, "move canceled");
  EXPECT_FALSE(PathExists(d / "partial"));
}

TEST_F(CrossDeviceTest, FileMoveCopiesClaimsAndRemovesSource) {
  struct Row {
    const char* name;
    std::string data;
  } rows[] = {{"empty.bin", ""}, {"data.bin", std::string(5 << 20, 'd') + "tail"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string src = src_.Write(row.name, row.data);
    // A time far in the past, so a destination that kept its own creation time would be noticed at
    // the end.
    struct timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    std::string dst = dst_ / row.name;
    std::vector<std::string> events;
    MoveHooks hooks{
        .copied = [&]() -> core::Result<void> {
          // At this point the stage is complete and the destination name still free, the last
          // moment at which the move can be refused.
          events.push_back("copied");
          EXPECT_TRUE(PathExists(DefaultStagePath(dst)));
          EXPECT_FALSE(PathExists(dst));
          return {};
        },
        .claimed =
            [&] {
              // Source and destination both exist here: the claim is done and the removal has not
              // begun.
              events.push_back("claimed");
              EXPECT_TRUE(PathExists(src));
              EXPECT_TRUE(PathExists(dst));
            },
    };
    auto got = MoveFileNoReplace(Bg(), src, dst, "", hooks);
    ASSERT_TRUE(got) << got.error().Message();
    // Comparing the whole list checks the order and also that each hook ran exactly once.
    EXPECT_EQ(events, (std::vector<std::string>{"copied", "claimed"}));
    EXPECT_FALSE(PathExists(src));
    EXPECT_EQ(ReadAll(dst), row.data);
    EXPECT_FALSE(PathExists(DefaultStagePath(dst)));
    struct stat st;
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  }
}

// Each row makes the move fail at another point before the claim succeeds: at the early look for
// dst, at the claim itself, and in the copied hook.
TEST_F(CrossDeviceTest, FileMoveFailuresLeaveBothSidesWhole) {
  struct Row {
    const char* name;
    bool dst_exists;
    // Runs inside the copied hook and gets dst, so a row can interfere between the copy and the
    // claim. Null means the row expects no copy at all.
    std::function<core::Result<void>(const std::string& dst)> copied;
    std::string error;
  };
  core::Error veto = core::Error::New("journal full");
  std::vector<Row> rows = {
      {"existing destination", true, nullptr, "conflict: {dst} already exists"},
      {"destination appears during the copy", false,
       [](const std::string& dst) -> core::Result<void> {
         // The file is made after the early existence check has passed, so only the refusing
         // rename of the claim can notice it.
         std::ofstream(dst) << "newcomer";
         return {};
       },
       "conflict: {dst} already exists"},
      {"copied hook vetoes", false,
       [&](const std::string&) -> core::Result<void> { return core::Fail(veto); }, "journal full"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string src = src_.Write("keep.bin", "source bytes");
    std::string dst = dst_ / "keep.bin";
    // The rows share one file name, and the first two leave a file at dst that would turn the next
    // row into a plain conflict.
    std::filesystem::remove(dst);
    if (row.dst_exists) dst_.Write("keep.bin", "dest bytes");
    MoveHooks hooks;
    bool copied_called = false;
    if (row.copied) {
      hooks.copied = [&]() {
        copied_called = true;
        return row.copied(dst);
      };
    } else {
      // Still set for a row without its own action, so that an unexpected copy is recorded in
      // copied_called.
      hooks.copied = [&]() -> core::Result<void> {
        copied_called = true;
        return {};
      };
    }
    hooks.claimed = [] { ADD_FAILURE() << "claimed after a failure"; };
    int discards = 0;
    bool stage_at_discard = false;
    // Looks at the stage during the call, because afterwards it is gone whether or not the hook
    // came in time.
    hooks.discarding = [&] {
      ++discards;
      stage_at_discard = PathExists(DefaultStagePath(dst));
    };
    auto got = MoveFileNoReplace(Bg(), src, dst, "", hooks);
    ASSERT_FALSE(got);
    // Only a lost claim drops a complete stage, and it says so while the stage is still there.
    bool lost_claim = std::string_view(row.name) == "destination appears during the copy";
    // The veto row expects 0 although its stage was complete: there the hook itself refused, so it
    // needs no second notice.
    EXPECT_EQ(discards, lost_claim ? 1 : 0);
    if (lost_claim) {
      EXPECT_TRUE(stage_at_discard);
    }
    std::string want = row.error;
    // The folder name is random, so the table holds a placeholder; 5 is the length of "{dst}".
    if (auto at = want.find("{dst}"); at != std::string::npos) want.replace(at, 5, dst);
    EXPECT_EQ(got.error().Message(), want);
    if (row.error == "journal full") {
      // Equality with veto, not just equal text, shows that the hook's error was not wrapped on
      // its way out.
      EXPECT_EQ(got.error(), veto);  // unchanged
    }
    EXPECT_EQ(copied_called, !row.dst_exists);  // a known conflict is found before any copy
    EXPECT_EQ(ReadAll(src), "source bytes");
    if (row.dst_exists) {
      EXPECT_EQ(ReadAll(dst), "dest bytes");
    }
    // Holds for all rows, whether the stage was never made, was vetoed or lost the claim.
    EXPECT_FALSE(PathExists(DefaultStagePath(dst)));
  }
}

TEST_F(CrossDeviceTest, StageLeftoversAreReplacedWithoutFollowingLinks) {
  std::string src = src_.Write("a.mkv", "movie");
  std::string dst = dst_ / "a.mkv";
  std::string stage = DefaultStagePath(dst);
  // Spells the name out once, as the next step writes its leftover there by hand.
  EXPECT_EQ(stage, dst_ / ".a.mkv.dovrik-move");

  // A leftover file is overwritten by the new copy.
  dst_.Write(".a.mkv.dovrik-move", "old half copy that is longer than the movie");
  ASSERT_TRUE(MoveFileNoReplace(Bg(), src, dst, "", {}));
  EXPECT_EQ(ReadAll(dst), "movie");

  // A link planted at the stage name must not be written through.
  std::string victim = dst_.Write("victim", "precious");
  src = src_.Write("b.mkv", "second");
  dst = dst_ / "b.mkv";
  // The link sits exactly where the copy will be staged. Opening it for writing would overwrite
  // victim, so the link has to be removed first.
  ASSERT_EQ(::symlink(victim.c_str(), DefaultStagePath(dst).c_str()), 0);
  ASSERT_TRUE(MoveFileNoReplace(Bg(), src, dst, "", {}));
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_EQ(ReadAll(dst), "second");
  struct stat st;
  // lstat and not stat: had the link itself been renamed to dst, stat would follow it and report a
  // regular file as well.
  ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A caller's own stage path.
  src = src_.Write("c.mkv", "third");
  // Only the claim gives the file its final name, so the caller's stage path must be free again
  // afterwards.
  ASSERT_TRUE(MoveFileNoReplace(Bg(), src, dst_ / "c.mkv", dst_ / "my-stage", {}));
  EXPECT_EQ(ReadAll(dst_ / "c.mkv"), "third");
  EXPECT_FALSE(PathExists(dst_ / "my-stage"));
}

// The claimed hook is the one place where a test can spoil the source after the destination is
// complete, which is the case ErrSourceNotRemoved stands for.
TEST_F(CrossDeviceTest, SourceNotRemoved) {
  std::string src = src_.Write("s.bin", "payload");
  std::string dst = dst_ / "s.bin";
  // After the claim, the source's name turns into a non-empty folder that unlink cannot remove.
  MoveHooks hooks{.claimed = [&] {
    std::filesystem::remove(src);
    src_.Write("s.bin/blocker", "x");
  }};
  auto got = MoveFileNoReplace(Bg(), src, dst, "", hooks);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrSourceNotRemoved));
  // Only the start is compared, since the rest carries a random path and the system's text.
  EXPECT_TRUE(got.error().Message().starts_with(
      "the move is done but the source could not be removed entirely: remove "));
  // The failed removal does not undo the move: the destination keeps all the data.
  EXPECT_EQ(ReadAll(dst), "payload");
}

TEST_F(CrossDeviceTest, TreeMove) {
  src_.Write("t/a.txt", "a");
  src_.Write("t/sub/b.txt", "bb");
  // An empty folder holds no file that would cause its creation, so it shows that folders are
  // recreated for themselves.
  std::filesystem::create_directory(src_ / "t/empty");
  ASSERT_EQ(::chmod((src_ / "t/sub").c_str(), 0750), 0);
  auto size = TreeSize(src_ / "t");
  ASSERT_TRUE(size);
  // One byte of a.txt and two of b.txt; the folders add nothing.
  EXPECT_EQ(*size, 3);

  // A leftover stage tree of an interrupted move goes first.
  dst_.Write(".t.dovrik-move/stale/file", "stale");
  int copied = 0;
  MoveHooks hooks{.copied = [&]() -> core::Result<void> {
    ++copied;
    // Checked from inside the hook, because a stale file still in the stage now would be claimed
    // as part of the destination.
    EXPECT_FALSE(PathExists(dst_ / ".t.dovrik-move/stale"));
    return {};
  }};
  auto got = MoveTreeNoReplace(Bg(), src_ / "t", dst_ / "t", "", hooks);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(copied, 1);
  EXPECT_FALSE(PathExists(src_ / "t"));
  EXPECT_EQ(ReadAll(dst_ / "t/a.txt"), "a");
  EXPECT_EQ(ReadAll(dst_ / "t/sub/b.txt"), "bb");
  EXPECT_TRUE(std::filesystem::is_directory(dst_ / "t/empty"));
  struct stat st;
  ASSERT_EQ(::stat((dst_ / "t/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The stage was renamed and not copied, so "t" is the only name left.
  EXPECT_EQ(Entries(dst_.Path()), (std::vector<std::string>{"t"}));
}

TEST_F(CrossDeviceTest, TreeMoveRefusals) {
  // Onto an existing destination: the conflict, before any byte is copied.
  src_.Write("t/a.txt", "a");
  dst_.Write("t/mine.txt", "mine");
  // Serves both halves of the test: neither refusal may get as far as a finished copy.
  MoveHooks never{.copied = []() -> core::Result<void> {
    ADD_FAILURE() << "copied";
    return {};
  }};
  auto conflict = MoveTreeNoReplace(Bg(), src_ / "t", dst_ / "t", "", never);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(core::Is(conflict.error(), core::ErrConflict));
  EXPECT_EQ(ReadAll(dst_ / "t/mine.txt"), "mine");
  EXPECT_EQ(ReadAll(src_ / "t/a.txt"), "a");
  EXPECT_EQ(Entries(dst_.Path()), (std::vector<std::string>{"t"}));

  // A pipe inside the tree: refused by its relative path, the stage tree removed, source whole.
  src_.Write("u/z.txt", "z");
  src_.Write("u/sub/x.txt", "x");
  // Placed one level down, so the message has to show the path relative to the tree, "sub/pipe",
  // and not just the name.
  ASSERT_EQ(::mkfifo((src_ / "u/sub/pipe").c_str(), 0600), 0);
  auto pipe = MoveTreeNoReplace(Bg(), src_ / "u", dst_ / "u", "", never);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(core::As<core::TaskError>(pipe.error())->message,
            "cannot move sub/pipe: unsupported file type");
  EXPECT_EQ(core::As<core::TaskError>(pipe.error())->op, "move");
  // Only the "t" from the first half is there, so neither "u" nor its hidden stage remains.
  EXPECT_EQ(Entries(dst_.Path()), (std::vector<std::string>{"t"}));
  EXPECT_EQ(ReadAll(src_ / "u/z.txt"), "z");
  // The pipe is still in the source too, so the refused move took nothing out of it.
  EXPECT_TRUE(PathExists(src_ / "u/sub/pipe"));
}

TEST_F(CrossDeviceTest, TreeMoveRecreatesLinks) {
  // Relative and absolute links, a dangling one and a link to a folder: each comes back with its
  // target text, and nothing behind a link is copied.
  src_.Write("t/data/a.txt", "a");
  src_.Write("outside/secret.txt", "secret");
  struct Link {
    std::string at, text;
  };
  // "up" leads from t/data back to t/data, so following links while copying would never come to an
  // end. "abs" points outside the tree, and "dangling" at nothing.
  const std::vector<Link> links{{"t/rel", "data/a.txt"},
                                {"t/data/up", "../data"},
                                {"t/abs", src_ / "outside/secret.txt"},
                                {"t/dangling", "missing/nowhere"}};
  for (const Link& l : links) ASSERT_EQ(::symlink(l.text.c_str(), (src_ / l.at).c_str()), 0);

  auto got = MoveTreeNoReplace(Bg(), src_ / "t", dst_ / "t", "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(PathExists(src_ / "t"));
  // Removing the source tree must remove the link and not what it points to.
  EXPECT_EQ(ReadAll(src_ / "outside/secret.txt"), "secret");
  for (const Link& l : links) {
    std::error_code ec;
    // Reads the target text without following it, which also works for the dangling link. The
    // error code turns a name that is not a link into a test failure instead of an exception.
    auto text = std::filesystem::read_symlink(dst_ / l.at, ec);
    ASSERT_FALSE(ec) << l.at;
    EXPECT_EQ(text.string(), l.text) << l.at;
  }
  // Relative links resolve inside the new tree, so reading through them also shows that their
  // targets were moved along.
  EXPECT_EQ(ReadAll(dst_ / "t/rel"), "a");
  EXPECT_EQ(ReadAll(dst_ / "t/data/up/a.txt"), "a");
  EXPECT_EQ(Entries(dst_ / "t"), (std::vector<std::string>{"abs", "dangling", "data", "rel"}));
}

TEST_F(CrossDeviceTest, ReplacingMoves) {
  std::string src = src_.Write("r.bin", "new");
  dst_.Write("r.bin", "old");
  ASSERT_TRUE(MoveFileContext(Bg(), src, dst_ / "r.bin"));
  EXPECT_EQ(ReadAll(dst_ / "r.bin"), "new");
  EXPECT_FALSE(PathExists(src));
  // The random name of the temporary file cannot be asked for directly, so the whole folder is
  // listed.
  EXPECT_EQ(Entries(dst_.Path()), (std::vector<std::string>{"r.bin"}));

  src = src_.Write("v.bin", "via");
  ASSERT_TRUE(MoveFileVia(Bg(), src, dst_ / "v.bin", dst_ / "v.via"));
  EXPECT_EQ(ReadAll(dst_ / "v.bin"), "via");
  // via was renamed to the destination, so its name is free again.
  EXPECT_FALSE(PathExists(dst_ / "v.via"));

  // A source larger than the free space of /dev/shm: disk_full, no temporary file, source whole.
  std::string huge = src_ / "huge.bin";
  {
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Sets the size to 1 TiB without writing data, so the file takes almost no disk, while the
    // space check goes by the size fstat reports.
    ASSERT_EQ(::ftruncate(fd, int64_t{1} << 40), 0) << "sparse files unsupported";
    ::close(fd);
  }
  auto full = MoveFileContext(Bg(), huge, dst_ / "huge.bin");
  ASSERT_FALSE(full);
  EXPECT_EQ(core::As<core::TaskError>(full.error())->kind, core::ErrorKind::kDiskFull);
  // The temporary name was already reserved with an empty file when the space check failed, so
  // this list also shows that it was removed.
  EXPECT_EQ(Entries(dst_.Path()), (std::vector<std::string>{"r.bin", "v.bin"}));
  EXPECT_TRUE(PathExists(huge));
}

TEST(MoveFileContext, SameVolumeReplacesAndCancels) {
  TestDir d;
  d.Write("a", "new");
  d.Write("b", "old");
  ASSERT_TRUE(MoveFileContext(Bg(), d / "a", d / "b"));
  EXPECT_EQ(ReadAll(d / "b"), "new");
  EXPECT_FALSE(PathExists(d / "a"));

  // Canceled before the calls. On one volume a rename needs no copy loop, so this covers the check
  // each function makes at its start.
  auto [ctx, cancel] = core::WithCancel(Bg());
  cancel();
  for (auto got :
       {MoveFileContext(ctx, d / "b", d / "c"), MoveFileNoReplace(ctx, d / "b", d / "c", ""),
        MoveTreeNoReplace(ctx, d / "b", d / "c", "")}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(core::As<core::TaskError>(got.error())->message, "move canceled");
    EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled));
  }
  // No rename happened despite three attempts; otherwise the content would now be under "c".
  EXPECT_EQ(ReadAll(d / "b"), "new");
}

}  // namespace
}  // namespace dovrik::segfile

namespace dovrik::segfile {
namespace {

// Calls the fallback directly, because RenameNoReplace gets there only on a file system or kernel
// without the refusing flag.
TEST(LinkRename, FallbackNeverReplaces) {
  TestDir d;
  d.Write("a", "1");
  d.Write("b", "2");
  auto conflict = internal::LinkRename(d / "a", d / "b");
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(core::Is(conflict.error(), core::ErrConflict));
  EXPECT_EQ(ReadAll(d / "a"), "1");
  EXPECT_EQ(ReadAll(d / "b"), "2");
  ASSERT_TRUE(internal::LinkRename(d / "a", d / "c"));
  // A link followed by a failed or forgotten unlink would leave the file under both names.
  EXPECT_FALSE(PathExists(d / "a"));
  EXPECT_EQ(ReadAll(d / "c"), "1");
  std::filesystem::create_directory(d / "dir");
  auto folder = internal::LinkRename(d / "dir", d / "dir2");
  ASSERT_FALSE(folder);
  // A folder cannot be hard linked, so it is refused with an errno of its own and not as a
  // conflict, and nothing is renamed.
  EXPECT_EQ(platform::ErrnoOf(folder.error()), ENOTSUP);
  EXPECT_TRUE(PathExists(d / "dir"));
  EXPECT_FALSE(PathExists(d / "dir2"));
}

}  // namespace
}  // namespace dovrik::segfile
