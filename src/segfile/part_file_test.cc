/*
 * Tests the part file against real files in temporary folders, and the free-space check and error
 * mapping beside it. Most tests run a table of rows and compare the result with what stat reports,
 * so that the file on the disk is checked as well as the return value. Failures come from real
 * causes: an absent folder, a size beyond the volume, the /dev/full device, and a seccomp filter
 * in a forked child that makes fdatasync fail. Tests that need a facility the system may lack are
 * skipped there.
 */
#include "segfile/part_file.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sys_error.h"
#include "segfile/files_testing.h"

namespace dovrik::segfile {
namespace {

using testing::TestDir;

using testing::kMiB;

// Returns -1 when stat fails, so an absent file is not mistaken for an empty one.
int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// umask can only be read by setting it, so the old mask is put back at once. In between, the whole
// process runs with mask 0, so no other thread should create files then.
unsigned CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(NormalizePrealloc, Modes) {
  // The refused rows differ from valid names by case, by a leading space or altogether, which pins
  // down that the match is exact.
  struct Row {
    const char* in;
    const char* want;  // "" when refused
  } rows[] = {{"", "sparse"}, {"sparse", "sparse"}, {"full", "full"}, {"none", "none"},
              {"Sparse", ""}, {"FULL", ""},         {" none", ""},    {"fallocate", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = NormalizePrealloc(row.in);
    if (*row.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, row.want);
      continue;
    }
    ASSERT_FALSE(got);
    auto te = core::As<core::TaskError>(got.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->kind, core::ErrorKind::kInvalidInput);
    EXPECT_EQ(te->op, "write");
    // The refused text appears in quotes, which makes the leading space of " none" visible.
    EXPECT_EQ(te->message, fmt::format("invalid preallocation mode \"{}\"", row.in));
  }
}

// Reads both the length and the allocated blocks, because sparse and full give the same st_size
// and differ only in the blocks behind it.
TEST(PartFile, CreateModes) {
  TestDir dir;
  ASSERT_TRUE(dir.Ok());
  struct Row {
    const char* mode;
    int64_t size;
    int64_t want_length;
    bool want_allocated;  // most of the length has blocks
  } rows[] = {
      {"sparse", 64 * kMiB, 64 * kMiB, false},
      {"", 8 * kMiB, 8 * kMiB, false},
      {"full", 8 * kMiB, 8 * kMiB, true},
      {"none", 10 * kMiB, 0, false},
      {"sparse", -1, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + " " + std::to_string(row.size));
    // The rows share one path, so each Create after the first also has to truncate the file of the
    // row before: the "none" row sees length 0 although 8 MiB stood there.
    std::string path = dir / "t.part";
    auto pf = PartFile::Create(path, row.size, row.mode);
    ASSERT_TRUE(pf) << pf.error().Message();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, row.want_length);
    // open applies the process umask to the mode, so with a mask of 022 the bits stay 0644 and
    // with 077 they become 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~CurrentUmask());
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;
    if (row.want_allocated) {
      EXPECT_GE(allocated, row.size);
    } else {
      EXPECT_LT(allocated, kMiB);  // a sparse file holds next to no blocks
    }
    EXPECT_EQ((*pf)->Size(), row.size);
    ASSERT_TRUE((*pf)->Close());
  }
}

// Makes every later fdatasync of this process fail with EIO, so that a Sync tells whether it asked
// the system. False where the kernel refuses filters.
bool FailEveryFdatasync() {
  // Loads the number of the system call and compares it with fdatasync. On a match the next
  // instruction runs and returns EIO; otherwise the jump skips one instruction, to the one that
  // allows the call.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fdatasync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  // The kernel takes a filter from an unprivileged process only once no_new_privs is set, so the
  // order of the two calls matters. A filter cannot be removed again, which is why this runs in a
  // child process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// With fdatasync failing, the result of Sync shows which way it went: success means the counters
// answered, failure means the system was asked. Each row makes its file and first flush in the
// parent and runs the rest in a child.
TEST(PartFile, SyncAsksTheSystemOnlyAfterAChange) {
  struct Row {
    const char* name;
    bool flushed;  // the file was flushed after it was made
    std::function<bool(PartFile&)> change;
  } rows[] = {
      {"as made", false, [](PartFile&) { return true; }},
      {"WriteAt", true, [](PartFile& pf) { return bool(pf.WriteAt("abc", 10)); }},
      {"WriteRunAt", true,
       [](PartFile& pf) {
         std::string_view pieces[] = {"ab", "cd"};
         return bool(pf.WriteRunAt(pieces, 20));
       }},
      {"Truncate", true, [](PartFile& pf) { return bool(pf.Truncate(50)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestDir dir;
    auto pf = PartFile::Create(dir / "s.part", 100, "sparse");
    ASSERT_TRUE(pf);
    // Brings the two counters level before the filter is on; the "as made" row skips this to show
    // that a new file counts as not flushed.
    if (row.flushed) {
      ASSERT_TRUE((*pf)->WriteAt("hello", 0));
      ASSERT_TRUE((*pf)->Sync());
    }
    // Exit codes: 0 as wanted, 1 no filter, 2 a flush with nothing new asked the system, 3 the
    // change failed, 4 a flush after the change did not ask, 5 a failed flush counted as done.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither the rest of the test program nor the
    // destructors that would clean up the parent's folder.
    if (pid == 0) {
      if (!FailEveryFdatasync()) ::_exit(1);
      if (row.flushed && !(*pf)->Sync()) ::_exit(2);
      // The filter touches fdatasync alone, so writes and truncation still work here.
      if (!row.change(**pf)) ::_exit(3);
      if ((*pf)->Sync()) ::_exit(4);
      // Repeated because a failed flush must not mark the change as done; if it did, this second
      // call would succeed without asking.
      if ((*pf)->Sync()) ::_exit(5);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(PartFile, SparseWritesAllocateOnlyWhatIsWritten) {
  TestDir dir;
  std::string path = dir / "s.part";
  auto pf = PartFile::Create(path, 256 * kMiB, "sparse");
  ASSERT_TRUE(pf);
  std::string block(kMiB, 'x');
  // One MiB in the middle of the planned range leaves holes on both sides.
  ASSERT_TRUE((*pf)->WriteAt(block, 100 * kMiB));
  // Flushed before stat, since a file system may assign blocks only when the data is written out.
  ASSERT_TRUE((*pf)->Sync());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 256 * kMiB);
  EXPECT_GE(st.st_blocks * 512, kMiB);
  // The upper limit leaves room for the file system's own rounding while staying far below 256
  // MiB.
  EXPECT_LT(st.st_blocks * 512, 4 * kMiB);
}

// Covers both edges of the accepted range, then follows the planned length through SetSize and
// Truncate. Mode "none" keeps the file at length 0 at first, so a refused write that reached the
// disk would show in the file's length.
TEST(PartFile, WriteBounds) {
  TestDir dir;
  auto pf = PartFile::Create(dir / "b.part", 10 * kMiB, "none");
  ASSERT_TRUE(pf);
  EXPECT_EQ(FileSize(dir / "b.part"), 0);
  struct Row {
    const char* name;
    int64_t offset;
    size_t len;
    std::string error;  // "" when accepted
  } rows[] = {
      {"last byte", 10 * kMiB - 1, 1, ""},
      {"one past", 10 * kMiB, 1,
       "internal: write [10485760,10485761) outside part file of 10485760 bytes"},
      {"straddles end", 10 * kMiB - 1, 2,
       "internal: write [10485759,10485761) outside part file of 10485760 bytes"},
      {"negative", -1, 1, "internal: write [-1,0) outside part file of 10485760 bytes"},
      {"empty at end", 10 * kMiB, 0, ""},
      {"offset near the limit", std::numeric_limits<int64_t>::max() - 1, 4,
       "internal: write [9223372036854775806,9223372036854775807) outside part file of 10485760 "
       "bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts at -1, so the zero expected after a refusal must have been stored by WriteAt.
    int64_t written = -1;
    auto got = (*pf)->WriteAt(std::string(row.len, 'a'), row.offset, &written);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, static_cast<int64_t>(row.len));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.error);
      EXPECT_EQ(core::As<core::TaskError>(got.error())->op, "write");
      EXPECT_EQ(written, 0);
    }
  }
  // The refused writes left nothing: the file ends at the one accepted byte.
  EXPECT_EQ(FileSize(dir / "b.part"), 10 * kMiB);

  (*pf)->SetSize(-1);
  // Ends far beyond the old plan of 10 MiB and passes only because the length is now unbounded.
  EXPECT_TRUE((*pf)->WriteAt("zz", 20 * kMiB));
  ASSERT_TRUE((*pf)->Truncate(100));
  EXPECT_EQ(FileSize(dir / "b.part"), 100);
  EXPECT_EQ((*pf)->Size(), 100);
  // Truncate also lowered the plan to 100, so [100,101) lies outside, although the same file took
  // a write at 20 MiB a moment ago.
  EXPECT_FALSE((*pf)->WriteAt("z", 100));
  auto neg = (*pf)->Truncate(-1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Message(), "internal: negative truncate size");
}

TEST(PartFile, UnknownSizeAcceptsAnyOffset) {
  TestDir dir;
  auto pf = PartFile::Create(dir / "u.part", -1, "none");
  ASSERT_TRUE(pf);
  EXPECT_EQ(FileSize(dir / "u.part"), 0);
  EXPECT_TRUE((*pf)->WriteAt("abc", 5000));
  EXPECT_EQ(FileSize(dir / "u.part"), 5003);
  // Unbounded refers to the end only; an offset below zero is still refused.
  EXPECT_FALSE((*pf)->WriteAt("abc", -3));
}

// Runs Open over files that are longer, shorter or absent. Only "none" leaves a shorter file
// short, while a longer one is cut to the planned size unless that is negative.
TEST(PartFile, OpenKeepsCutsOrExtends) {
  TestDir dir;
  struct Row {
    const char* name;
    int64_t existing;  // -1: no file
    int64_t size;
    const char* mode;
    int64_t want_length;
  } rows[] = {
      {"cut", 2000, 1000, "sparse", 1000},
      {"unknown size leaves it", 2000, -1, "sparse", 2000},
      {"extend sparse", 1000, 5000, "sparse", 5000},
      {"extend full", 1000, 5000, "full", 5000},
      {"none keeps shorter", 1000, 5000, "none", 1000},
      {"missing is created", -1, 3000, "sparse", 3000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = dir / (std::string(row.name) + ".part");
    // An existing length of -1 writes nothing, so Open has to create the file itself.
    if (row.existing >= 0)
      dir.Write(std::string(row.name) + ".part", std::string(row.existing, 'k'));
    auto pf = PartFile::Open(path, row.size, row.mode);
    ASSERT_TRUE(pf) << pf.error().Message();
    EXPECT_EQ(FileSize(path), row.want_length);
    if (row.existing > 0) {
      // Existing bytes are kept up to the new length.
      std::string head = testing::ReadAll(path).substr(0, std::min(row.existing, row.want_length));
      EXPECT_EQ(head, std::string(head.size(), 'k'));
    }
  }
}

TEST(PartFile, Closed) {
  TestDir dir;
  auto pf = PartFile::Create(dir / "c.part", 10, "sparse");
  ASSERT_TRUE(pf);
  ASSERT_TRUE((*pf)->WriteAt("abc", 0));
  EXPECT_TRUE((*pf)->WriteBehind(0, 3));
  ASSERT_TRUE((*pf)->Close());
  // The second Close reports success and must not reach the descriptor, whose number may belong to
  // another file by then.
  EXPECT_TRUE((*pf)->Close());
  for (auto err : {(*pf)->WriteAt("a", 0).error(), (*pf)->Sync().error(),
                   (*pf)->WriteBehind(0, 1).error(), (*pf)->Truncate(1).error()}) {
    // Compares with the shared error itself, so callers can tell a closed file from a failed write
    // without reading the text.
    EXPECT_EQ(err, ErrPartFileClosed);
    EXPECT_EQ(err.Message(), "segfile: part file closed");
  }
}

TEST(PartFile, OpenFailuresAreTaskErrors) {
  TestDir dir;
  // The free space of an absent folder is unknown, which does not stop Create, so the error comes
  // from opening the file.
  auto missing_dir = PartFile::Create(dir / "no/such/dir/x.part", 10, "sparse");
  ASSERT_FALSE(missing_dir);
  auto te = core::As<core::TaskError>(missing_dir.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, core::ErrorKind::kIO);
  EXPECT_EQ(te->op, "write");
  // The mapped error keeps its cause in the chain, so the "not exist" question can still be
  // answered after the kind has become io.
  EXPECT_TRUE(platform::IsNotExist(missing_dir.error()));

  // 2^62 bytes exceed what a volume has free, so the check refuses before the file is opened.
  auto too_big = PartFile::Create(dir / "big.part", int64_t{1} << 62, "sparse");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(core::As<core::TaskError>(too_big.error())->kind, core::ErrorKind::kDiskFull);
  EXPECT_TRUE(core::As<core::TaskError>(too_big.error())->retryable);
}

TEST(PartFile, FullDiskWriteIsDiskFull) {
  // /dev/full answers every write with ENOSPC, like a volume that ran out of space.
  auto pf = PartFile::Open("/dev/full", -1, "none");
  if (!pf) GTEST_SKIP() << "no /dev/full: " << pf.error().Message();
  auto got = (*pf)->WriteAt("data", 0);
  ASSERT_FALSE(got);
  auto te = core::As<core::TaskError>(got.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, core::ErrorKind::kDiskFull);
  EXPECT_TRUE(te->retryable);
  EXPECT_EQ(te->op, "write");
}

TEST(CheckFreeSpace, Cases) {
  TestDir dir;
  EXPECT_TRUE(CheckFreeSpace(dir.Path(), 0));
  EXPECT_TRUE(CheckFreeSpace(dir.Path(), -5));
  EXPECT_TRUE(CheckFreeSpace(dir.Path(), 1));
  // The same need as in the next call, yet it passes: statvfs fails for the absent folder, and an
  // unknown free space is let through.
  EXPECT_TRUE(CheckFreeSpace(dir / "missing", int64_t{1} << 62));  // unknown free space
  auto got = CheckFreeSpace(dir.Path(), int64_t{1} << 62);
  ASSERT_FALSE(got);
  // Tests beside this one write to the same volume, so the free space read here may differ.
  EXPECT_THAT(core::As<core::TaskError>(got.error())->message,
              ::testing::MatchesRegex(fmt::format(
                  "not enough free disk space: need {} bytes, [0-9]+ available", int64_t{1} << 62)));
  auto bad = FreeSpace(dir / "missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(core::As<core::TaskError>(bad.error())->op, "stat");
  // An empty folder name stands for the current directory.
  EXPECT_TRUE(FreeSpace(""));
}

// Maps errors of each origin: a task error wrapped in context, errno values, and plain text
// without an errno. The "Disk full on share" row has a capital letter, so it also needs the search
// to ignore case.
TEST(IOError, Classification) {
  auto timeout = core::NewError(core::ErrorKind::kTimeout, "read", "slow");
  struct Row {
    const char* name;
    core::Error err;
    core::ErrorKind kind;
    bool retryable;
  } rows[] = {
      {"wrapped task error", core::Wrap(timeout, "context"), core::ErrorKind::kTimeout, true},
      {"access denied", platform::Errno("open", "/x", EACCES), core::ErrorKind::kPermission, false},
      {"no space", platform::Errno("write", "/x", ENOSPC), core::ErrorKind::kDiskFull, true},
      {"quota", platform::Errno("write", "/x", EDQUOT), core::ErrorKind::kDiskFull, true},
      {"text disk full", core::Error::New("Disk full on share"), core::ErrorKind::kDiskFull, true},
      {"other", platform::Errno("read", "/x", EIO), core::ErrorKind::kIO, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto te = IOError("move", row.err);
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->retryable, row.retryable);
  }
  // Compares pointers: the mapping hands back the record found in the chain, not a copy of it.
  EXPECT_EQ(IOError("move", core::Wrap(timeout, "x")), timeout);  // the record itself
  // The inner operation "read" stays; "move" is used only when a new record is made, as the next
  // line shows.
  EXPECT_EQ(IOError("move", core::Wrap(timeout, "x"))->op, "read");
  EXPECT_EQ(IOError("move", platform::Errno("read", "/x", EIO))->op, "move");
  EXPECT_EQ(IOError("move", core::Error()), nullptr);
}

}  // namespace
}  // namespace dovrik::segfile
