/*
 * These tests run the file primitives against a real scratch folder and check three things after
 * each kind of write: the content, the permission bits and the names left in the folder, where a
 * stray temporary sibling would show. Reads are tried at and around their limits, and error texts
 * are compared because callers show them. Only the rename retry loop runs on a fake clock and a
 * scripted rename, so its two seconds pass without waiting.
 */
#include "platform/fs.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scoped_temp_dir.h"
#include "platform/sys_error.h"

namespace dovrik::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder through tmp_, which is built anew with every fixture object. The
// aliases below reuse it so that tests are grouped under the function they exercise.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.Path().empty()); dir_ = tmp_.Path(); }
  std::string Path(const std::string& name) const { return tmp_.Path(name); }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    // A non-fatal check, since gtest's fatal ones return without a value and so fit only void
    // functions.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Names in the folder, so tests can see that no temporary sibling stayed behind.
  std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  ScopedTempDir tmp_{"dovrik-platform"};
  std::string dir_;
};

using WriteFileAtomicTest = TempDirTest;

TEST_F(WriteFileAtomicTest, CreatesMissingFoldersOwnerOnlyAndReplacesContent) {
  std::string target = Path("a/b/settings.json");
  ASSERT_TRUE(WriteFileAtomic(target, "first", 0600)) << "first write";
  EXPECT_EQ(Slurp(target), "first");
  EXPECT_EQ(Mode(target), 0600u);
  // The missing parents get 0700 from MakeDirs, whatever bits the file itself is given.
  EXPECT_EQ(Mode(Path("a")), 0700u);
  EXPECT_EQ(Mode(Path("a/b")), 0700u);

  ASSERT_TRUE(WriteFileAtomic(target, "second, longer content", 0600));
  EXPECT_EQ(Slurp(target), "second, longer content");
  // Empty data still replaces the target; it must not be taken for nothing to write.
  ASSERT_TRUE(WriteFileAtomic(target, "", 0600));
  EXPECT_EQ(Slurp(target), "");
  EXPECT_EQ(Names(Path("a/b")), std::vector<std::string>{"settings.json"});
}

TEST_F(WriteFileAtomicTest, StreamedContentReplacesTheTargetOnlyWhenWhole) {
  std::string target = Path("list.txt");
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0600));
  // Builds a source that owns its chunks, so the views it hands out stay valid while it lives.
  // After the last chunk it either fails or returns the empty view that marks the end.
  auto source = [](std::vector<std::string> chunks, bool fail_at_end) {
    return [chunks = std::move(chunks), fail_at_end,
            i = size_t{0}]() mutable -> core::Result<std::string_view> {
      if (i < chunks.size()) return std::string_view(chunks[i++]);
      if (fail_at_end) return core::Fail(core::Errorf("connection dropped"));
      return std::string_view();
    };
  };
  // Both chunks have reached the temporary file by the time the source fails, so this shows that
  // partial content is discarded and the old file kept.
  auto cut = WriteFileAtomicFrom(target, source({"half ", "of it"}, true), 0600);
  ASSERT_FALSE(cut);
  // The source's error comes through without a "write" prefix.
  EXPECT_EQ(cut.error().Message(), "connection dropped");
  EXPECT_EQ(Slurp(target), "old");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"list.txt"});

  ASSERT_TRUE(WriteFileAtomicFrom(target, source({"all ", "of ", "it"}, false), 0600));
  EXPECT_EQ(Slurp(target), "all of it");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"list.txt"});
}

TEST_F(WriteFileAtomicTest, SetsTheExactBitsWhateverTheUmask) {
  // With umask 077 a file created as 0644 starts as 0600; only the later fchmod brings back the
  // group and other bits.
  mode_t old = ::umask(077);
  auto r = WriteFileAtomic(Path("shared"), "x", 0644);
  ::umask(old);
  // Checked after the umask is restored: it belongs to the whole process, and a fatal failure
  // would return early and leave it changed for later tests.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Mode(Path("shared")), 0644u);
}

TEST_F(WriteFileAtomicTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
  // A non-empty folder cannot be replaced by a file.
  std::string target = Path("occupied");
  fs::create_directories(target + "/inside");
  auto r = WriteFileAtomic(target, "data", 0600);
  ASSERT_FALSE(r);
  // Finding the text at position 0 is a prefix test; the random digits that follow cannot be
  // predicted.
  EXPECT_EQ(r.error().Message().rfind("rename " + target + ": rename " + dir_ + "/.occupied.tmp-", 0), 0u)
      << r.error().Message();
  // The system's cause must survive two layers of context: rename reports EISDIR when a file is to
  // replace a folder.
  EXPECT_EQ(ErrnoOf(r.error()), EISDIR);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"occupied"});
  EXPECT_TRUE(fs::is_directory(target + "/inside"));
}

TEST_F(WriteFileAtomicTest, UnwritableFolderFailsBeforeTouchingTheTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  std::string target = Path("locked/file");
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0600));
  // Read and search without write: the folder opens, but the temporary file cannot be made in it.
  fs::permissions(Path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = WriteFileAtomic(target, "new", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("create temporary file: open " + dir_ + "/locked/.file.tmp-", 0), 0u)
      << r.error().Message();
  EXPECT_EQ(ErrnoOf(r.error()), EACCES);
  EXPECT_EQ(Slurp(target), "old");

  // Here the failure comes one step earlier, while the missing folder is being made, so the
  // message starts with "create".
  auto nested = WriteFileAtomic(Path("locked/sub/file"), "x", 0600);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(),
            "create " + dir_ + "/locked/sub: mkdir " + dir_ + "/locked/sub: permission denied");
}

// A folder that takes new entries but cannot be opened for reading cannot be flushed: the file
// renamed into it is written all the same and is reported so.
TEST_F(WriteFileAtomicTest, AFolderThatCannotBeFlushedLeavesTheWriteWritten) {
  const std::string folder = Path("dark");
  const std::string target = folder + "/file";
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0600));
  // Returns the message as a plain string, so the same call serves both in this process and in the
  // child, where only an exit status can come back.
  auto write = [&] {
    auto r = WriteFileAtomic(target, "new", 0600);
    return r ? std::string() : r.error().Message();
  };
  std::string failure;
  if (::geteuid() != 0) {
    // Write and search without read: a normal open is refused with EACCES, which leads
    // WriteFileAtomicFrom to its O_PATH fallback.
    fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
    failure = write();
    // Read permission must be back before Names can list the folder.
    fs::permissions(folder, fs::perms::owner_all);
  } else {
    // Root opens any folder: the write runs in a child that is nobody, owning the folder.
    constexpr uid_t kNobody = 65534;
    // The other users' search bit lets the child pass through the scratch folder to the one it
    // owns.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, because after giving up root the process may no longer change it.
      // Exit status 3 keeps a failed switch apart from a failed write, which gives 1.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      ::_exit(write().empty() ? 0 : 1);
    }
    // The child leaves through _exit, so it runs neither the fixture's destructor, which belongs
    // to the parent, nor gtest's own exit steps. A child killed by a signal fails the WIFEXITED
    // check.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not become nobody";
    if (WEXITSTATUS(status) != 0) failure = "the write reported a failure";
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }
  EXPECT_EQ(failure, "");
  EXPECT_EQ(Slurp(target), "new");
  EXPECT_EQ(Names(folder), std::vector<std::string>{"file"});
}

TEST_F(WriteFileAtomicTest, ConcurrentWritersNeverShareATemporaryFile) {
  std::string target = Path("race");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        // Each writer has its own letter and length: writer 0 writes 100 times 'a', writer 7
        // writes 107 times 'h'. Gtest assertions are left to the main thread, and the workers only
        // count.
        if (!WriteFileAtomic(target, std::string(100 + i, 'a' + i), 0600)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string content = Slurp(target);
  ASSERT_GE(content.size(), 100u);
  // Which writer comes last is open, but the content must be one letter throughout; a mix would
  // mean that two writers shared a temporary file.
  EXPECT_EQ(content, std::string(content.size(), content[0]));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"race"});
}

using ReadFileLimitedTest = TempDirTest;

TEST_F(ReadFileLimitedTest, AcceptsUpToTheLimitAndRefusesOneByteMore) {
  struct Row {
    const char* name;
    size_t size;
    int64_t max;
    bool ok;
  } rows[] = {
      {"empty file, limit 0", 0, 0, true},
      {"one byte, limit 0", 1, 0, false},
      {"exactly the limit", 4096, 4096, true},
      {"limit plus one", 4097, 4096, false},
      {"far above the limit", 200000, 10, false},
      {"below the limit", 3, 65536, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = Path("f");
    std::string data(row.size, 'z');
    // The rows share one path, so each truncates what the previous one left.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    auto r = ReadFileLimited(path, row.max);
    if (row.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, data);
    } else {
      ASSERT_FALSE(r);
      // Found by identity through the wrapping, apart from the text compared below.
      EXPECT_TRUE(core::Is(r.error(), ErrFileTooLarge));
      EXPECT_EQ(r.error().Message(),
                fmt::format("{}: file too large (more than {} bytes)", path, row.max));
    }
  }
}

TEST_F(ReadFileLimitedTest, ReadBoundedRefusesOtherKindsOfFileBeforeReading) {
  std::string fifo = Path("fifo");
  // The FIFO never gets a writer, so a blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string exact = Path("exact");
  std::ofstream(exact, std::ios::binary) << std::string(16, 'x');
  std::string over = Path("over");
  std::ofstream(over, std::ios::binary) << std::string(17, 'x');
  struct Row {
    const char* name;
    std::string path;
    std::string error;  // empty: the content is read
  } rows[] = {
      {"at the limit", exact, ""},
      {"one byte more", over, over + " is larger than 16 bytes"},
      {"a folder", dir_, dir_ + " is not a regular file"},
      // Opened without blocking: no writer is waited for.
      {"a FIFO", fifo, fifo + " is not a regular file"},
      {"a device", "/dev/zero", "/dev/zero is not a regular file"},
      {"missing", Path("nope"), "open " + Path("nope") + ": no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = ReadBounded(row.path, 16);
    // An accepted file is expected to give an empty error text, so one comparison covers both
    // kinds of row.
    EXPECT_EQ(core::ErrorText(r), row.error);
    if (row.error.empty()) {
      EXPECT_EQ(r.value_or(""), std::string(16, 'x'));
    }
  }
}

TEST_F(ReadFileLimitedTest, MissingFileIsRecognisable) {
  auto r = ReadFileLimited(Path("nope"), 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().Message(), "open " + Path("nope") + ": no such file or directory");
  // A missing file must stay recognisable after a caller adds its own context.
  EXPECT_TRUE(IsNotExist(core::Wrap(r.error(), "config: read")));
  EXPECT_FALSE(IsNotExist(core::Error::New("other")));
}

TEST_F(ReadFileLimitedTest, CopyFileAtomicCopiesExactlyAndNamesTheSourceWhenTooLarge) {
  std::string src = Path("src");
  // The explicit length 5 keeps the zero byte, at which a plain literal would end; the carriage
  // return and newline show that nothing is translated.
  std::ofstream(src, std::ios::binary) << std::string("a\0b\r\n", 5);
  ASSERT_TRUE(CopyFileAtomic(src, Path("out/dst"), 0600, 5));
  EXPECT_EQ(Slurp(Path("out/dst")), std::string("a\0b\r\n", 5));
  EXPECT_EQ(Mode(Path("out/dst")), 0600u);

  auto r = CopyFileAtomic(src, Path("out/dst2"), 0600, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), src + ": file too large (more than 4 bytes)");
  // The refusal comes from reading src, before anything is created at the destination.
  EXPECT_FALSE(fs::exists(Path("out/dst2")));
}

TEST(RenameReplace, RetriesTransientRefusalsWithGrowingDelays) {
  struct Row {
    const char* name;
    int fail_times;  // -1: always
    int errno_value;
    bool ok;
    std::vector<int> sleeps_ms;
  } rows[] = {
      {"succeeds at once", 0, EBUSY, true, {}},
      {"busy three times", 3, EBUSY, true, {10, 20, 40}},
      {"not transient", 1, ENOENT, false, {}},
      // The last attempt may start just past the two-second deadline.
      {"busy forever", -1, EBUSY, false, {10, 20, 40, 80, 160, 320, 320, 320, 320, 320, 320}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::FakeClock clock;
    std::vector<int> sleeps;
    int calls = 0;
    RenameOps ops{
        .rename =
            [&](const char*, const char*) {
              // With fail_times 3 the calls numbered 0, 1 and 2 fail and the fourth succeeds,
              // which gives three sleeps. A negative value fails each time without counting.
              if (row.fail_times < 0 || calls++ < row.fail_times) {
                errno = row.errno_value;
                return -1;
              }
              return 0;
            },
        .clock = &clock,
        .sleep =
            [&](core::Duration d) {
              sleeps.push_back(static_cast<int>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
              // Sleeping moves the fake clock, which is the only way time passes here and so what
              // brings the loop to its deadline.
              clock.Advance(d);
            },
    };
    auto r = RenameReplaceWith("a", "b", ops);
    EXPECT_EQ(r.has_value(), row.ok);
    // Comparing the whole list checks the doubling, the ceiling of 320 ms and the number of
    // attempts together.
    EXPECT_EQ(sleeps, row.sleeps_ms);
    if (!row.ok) {
      EXPECT_EQ(ErrnoOf(r.error()), row.errno_value);
    }
  }
  EXPECT_TRUE(TransientRenameError(Errno("rename", "x", EBUSY)));
  EXPECT_FALSE(TransientRenameError(Errno("rename", "x", EACCES)));
}

TEST(ParentDir, Forms) {
  EXPECT_EQ(ParentDir("/a/b"), "/a");
  // The root's slash is kept; cutting it off would leave an empty path.
  EXPECT_EQ(ParentDir("/a"), "/");
  EXPECT_EQ(ParentDir("name"), ".");
  EXPECT_EQ(ParentDir("rel/name"), "rel");
}

}  // namespace
}  // namespace dovrik::platform
