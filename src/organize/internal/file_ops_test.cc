/*
 * Runs the moves, copies and size counts on real temporary folders and looks at what is left on
 * both sides, not only at the result. Moves across volumes need a second file system: the
 * AcrossVolumes fixture pairs the temporary folder with one in /dev/shm and skips its tests when
 * the two are not apart. A race for the destination is staged by replacing the rename through
 * ScopedFs.
 */
#include "organize/internal/file_ops.h"
#include "organize/internal/organize_testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "organize/internal/fs_seam.h"
#include "platform/scoped_temp_dir.h"
#include "platform/sys_error.h"

namespace dovrik::organize {
namespace {

using testing::Bg;
using testing::ReadFile;
using testing::WriteFile;

// Uses lstat so that a dangling link counts as present; following it would report nothing there.
bool Present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The op is fixed to "move", so this helper fits MoveAny's errors and not those of CopyFile.
void ExpectTaskError(const core::Result<void>& r, core::ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(r);
  auto te = core::As<core::TaskError>(r.error());
  ASSERT_NE(te, nullptr) << r.error().Message();
  EXPECT_EQ(te->kind, kind) << te->Message();
  EXPECT_EQ(te->op, "move");
  EXPECT_EQ(te->message, message);
}

// A folder on the main disk and one in /dev/shm: moves between them cross a volume.
class AcrossVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat a, b;
    ASSERT_EQ(::stat(disk_.Path().c_str(), &a), 0);
    if (::stat(shm_.Path().c_str(), &b) != 0) GTEST_SKIP() << "no /dev/shm";
    // With one device a plain rename would succeed and the copying path would go untested, so the
    // test is skipped rather than passed for nothing.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "the temporary folder and /dev/shm are one volume";
  }
  platform::ScopedTempDir disk_{"dovrik-fileops"};
  platform::ScopedTempDir shm_{"dovrik-fileops", "/dev/shm"};
};

TEST(MoveAny, AnExistingDestinationIsNeverTouched) {
  platform::ScopedTempDir d("dovrik-fileops");
  WriteFile(d / "src", "source");
  WriteFile(d / "dst", "destination");
  // Its target does not exist, so a check that followed links would take the name for free.
  ASSERT_EQ(::symlink("nowhere", (d / "dangling").c_str()), 0);
  for (const char* dst : {"dst", "dangling"}) {
    SCOPED_TRACE(dst);
    ExpectTaskError(MoveAny(Bg(), d / "src", d / dst), core::ErrorKind::kIO,
                    "the destination already exists");
  }
  EXPECT_EQ(ReadFile(d / "src"), "source");
  EXPECT_EQ(ReadFile(d / "dst"), "destination");

  // A destination that appears after the check: the rename itself refuses.
  internal::ScopedFs fs({.rename_no_replace = [&](const std::string& src, const std::string& dst) {
    // Runs after MoveAny has found the name free and just before the real rename, as if another
    // process had taken it in between.
    WriteFile(dst, "racer");
    return internal::RealFs().rename_no_replace(src, dst);
  }});
  ExpectTaskError(MoveAny(Bg(), d / "src", d / "late"), core::ErrorKind::kIO,
                  "the destination already exists");
  EXPECT_EQ(ReadFile(d / "late"), "racer");
  EXPECT_EQ(ReadFile(d / "src"), "source");
}

TEST(MoveAny, AMissingSourceIsAFileError) {
  platform::ScopedTempDir d("dovrik-fileops");
  auto r = MoveAny(Bg(), d / "none", d / "dst");
  ASSERT_FALSE(r);
  auto te = core::As<core::TaskError>(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->op, "move");
  // The system error has to stay reachable through the task error, so that callers can still tell
  // a missing source from other failures.
  EXPECT_TRUE(platform::IsNotExist(r.error()));
}

TEST_F(AcrossVolumes, AFileAndALinkArriveWhole) {
  WriteFile(disk_ / "file.bin", std::string(3 << 20, 'x'));
  ASSERT_TRUE(MoveAny(Bg(), disk_ / "file.bin", shm_ / "file.bin"));
  EXPECT_EQ(ReadFile(shm_ / "file.bin"), std::string(3 << 20, 'x'));
  EXPECT_FALSE(Present(disk_ / "file.bin"));

  // The relative target need not lead anywhere from either folder. It has to arrive character for
  // character, not resolved.
  ASSERT_EQ(::symlink("../somewhere/else", (disk_ / "link").c_str()), 0);
  ASSERT_TRUE(MoveAny(Bg(), disk_ / "link", shm_ / "link"));
  EXPECT_EQ(std::filesystem::read_symlink(shm_ / "link"), "../somewhere/else");
  EXPECT_FALSE(Present(disk_ / "link"));
}

TEST_F(AcrossVolumes, AFolderArrivesWithItsLinksAndEmptyFolders) {
  const std::string src = disk_ / "tree";
  // The empty folder holds no file that would bring it along, so it arrives only if folders are
  // recreated for themselves.
  ASSERT_TRUE(std::filesystem::create_directories(src + "/sub/empty"));
  WriteFile(src + "/a.txt", "a");
  WriteFile(src + "/sub/b.txt", "b");
  ASSERT_EQ(::symlink("a.txt", (src + "/sub/to-a").c_str()), 0);
  // Set explicitly, so that the check below shows the mode being carried over and not a default of
  // the new file.
  ASSERT_EQ(::chmod((src + "/a.txt").c_str(), 0640), 0);

  auto moved = MoveAny(Bg(), src, shm_ / "tree");
  ASSERT_TRUE(moved) << moved.error().Message();
  const std::string dst = shm_ / "tree";
  EXPECT_EQ(ReadFile(dst + "/a.txt"), "a");
  EXPECT_EQ(ReadFile(dst + "/sub/b.txt"), "b");
  EXPECT_EQ(std::filesystem::read_symlink(dst + "/sub/to-a"), "a.txt");
  EXPECT_TRUE(std::filesystem::is_directory(dst + "/sub/empty"));
  EXPECT_EQ(std::filesystem::status(dst + "/a.txt").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  EXPECT_FALSE(Present(src));
}

TEST_F(AcrossVolumes, ASpecialFileStaysWhereItIs) {
  // A pipe is neither link, regular file nor folder, so once the rename fails for crossing volumes
  // MoveAny refuses without touching either side.
  ASSERT_EQ(::mkfifo((disk_ / "pipe").c_str(), 0600), 0);
  auto r = MoveAny(Bg(), disk_ / "pipe", shm_ / "pipe");
  ASSERT_FALSE(r);
  auto te = core::As<core::TaskError>(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsupported);
  EXPECT_EQ(te->message, "cannot move a special file");
  EXPECT_TRUE(Present(disk_ / "pipe"));
  EXPECT_FALSE(Present(shm_ / "pipe"));
}

TEST_F(AcrossVolumes, ACancelledMoveLeavesTheSource) {
  WriteFile(disk_ / "file.bin", "payload");
  auto [ctx, cancel] = core::WithCancel(Bg());
  // Cancelled before the call, so MoveAny stops at its own check, ahead of the rename, and no copy
  // is begun.
  cancel();
  auto r = MoveAny(ctx, disk_ / "file.bin", shm_ / "file.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(core::As<core::TaskError>(r.error())->kind, core::ErrorKind::kCanceled);
  EXPECT_EQ(ReadFile(disk_ / "file.bin"), "payload");
  EXPECT_FALSE(Present(shm_ / "file.bin"));
}

TEST(CopyFile, CreatesOnlyANewFile) {
  platform::ScopedTempDir d("dovrik-fileops");
  WriteFile(d / "src", "payload");
  // Asks for 0400 and gets 0600, since the owner's read and write bits are always added.
  ASSERT_TRUE(CopyFile(Bg(), d / "src", d / "copy", 0400));
  EXPECT_EQ(ReadFile(d / "copy"), "payload");
  EXPECT_EQ(std::filesystem::status(d / "copy").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));

  WriteFile(d / "taken", "mine");
  auto r = CopyFile(Bg(), d / "src", d / "taken", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(core::As<core::TaskError>(r.error())->op, "copy");
  EXPECT_EQ(ReadFile(d / "taken"), "mine");
  // The link points to a name that does not exist. A plain create would follow it and make the
  // file there; an exclusive one refuses, and the target stays absent.
  ASSERT_EQ(::symlink((d / "target").c_str(), (d / "via-link").c_str()), 0);
  EXPECT_FALSE(CopyFile(Bg(), d / "src", d / "via-link", 0600));
  EXPECT_FALSE(Present(d / "target"));
}

TEST(PathSize, CountsRegularFilesOnly) {
  platform::ScopedTempDir d("dovrik-fileops");
  // A missing path counts as 0 and not as an error, so a caller cannot tell it from an empty one.
  EXPECT_EQ(PathSize(d / "none"), 0);
  std::filesystem::create_directories(d / "dir/sub");
  WriteFile(d / "dir/a", "12345");
  WriteFile(d / "dir/sub/b", "123");
  WriteFile(d / "big", std::string(100000, 'x'));
  ASSERT_EQ(::symlink((d / "big").c_str(), (d / "dir/link").c_str()), 0);
  // 5 + 3 bytes from the two files. Following the link would add the 100,000 bytes of "big".
  EXPECT_EQ(PathSize(d / "dir"), 8);
  EXPECT_EQ(PathSize(d / "dir/a"), 5);
  EXPECT_EQ(PathSize(d / "dir/link"), 0);
}

TEST(IOErr, KeepsTaskErrorsAndClassifiesTheRest) {
  EXPECT_FALSE(IOErr("move", core::Error()));
  // Wrapped once below, so that IOErr has to find the task error inside the chain and not just at
  // its top.
  auto restore = core::NewError(core::ErrorKind::kIO, "restore", "gone");
  core::Error wrapped = core::Wrap(core::Error(restore), "context");
  core::Error kept = IOErr("move", wrapped);
  // Compares identity, not content: the very same task error comes back, with its op still
  // "restore" although "move" was passed.
  EXPECT_EQ(core::As<core::TaskError>(kept), restore);
  EXPECT_EQ(core::As<core::TaskError>(kept)->op, "restore");
  // A bare cancellation is not turned into a file error, so callers can go on comparing it
  // directly.
  EXPECT_EQ(IOErr("move", core::ErrCanceled), core::ErrCanceled);

  struct Row {
    int errno_value;
    core::ErrorKind kind;
  } rows[] = {{EACCES, core::ErrorKind::kPermission},
              {ENOSPC, core::ErrorKind::kDiskFull},
              {EIO, core::ErrorKind::kIO}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.errno_value);
    core::Error err = IOErr("trash", platform::Errno("open", "/x", row.errno_value));
    auto te = core::As<core::TaskError>(err);
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->op, "trash");
    // Classifying must not lose the cause: the errno can still be read from the new error.
    EXPECT_EQ(platform::ErrnoOf(err), row.errno_value);
  }
}

}  // namespace
}  // namespace dovrik::organize
