// The trash and secure deletion on real files, with the real task store as the index and a fake
// clock for the retention.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/owned_dirs.h"
#include "organize/internal/organize_testing.h"
#include "organize/internal/trash.h"
#include "organize/service.h"
#include "re2/re2.h"
#include "store/store.h"

namespace dovrik::organize {
namespace {

namespace fs = std::filesystem;
using testing::Bg;
using testing::ReadFile;
using testing::WriteFile;

void ExpectUnsafe(const core::Error& err, std::string_view op, std::string_view message) {
  auto te = core::As<core::TaskError>(err);
  ASSERT_NE(te, nullptr) << err.Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsafePath);
  EXPECT_EQ(te->op, op);
  EXPECT_EQ(te->message, message);
}

// Names in dir that look like the random names of a secure deletion.
std::vector<std::string> HexNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (RE2::FullMatch(e.path().filename().string(), "[0-9a-f]{32}")) out.push_back(e.path());
  }
  return out;
}

class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.settings->downloads.default_dir = dl_;
    fs::create_directories(dl_);
    Options o = home_.Base();
    o.paths.config = home_.dir.Path("config");
    o.logger = core::Logger(core::NewTextHandler(log_, {}));
    svc_ = Service::New(std::move(o)).value();
  }
  std::string File(const std::string& rel, std::string_view content = "data") {
    const std::string path = dl_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, content);
    return path;
  }
  core::Task TaskIn(const std::string& dir) { return core::Task{.id = "task1", .dir = dir}; }

  testing::ServiceHome home_;  // its folder is the data folder
  platform::ScopedTempDir downloads_{"dovrik-trash-dl"};
  std::string dl_ = downloads_.Path("dl");
  std::shared_ptr<core::MemoryWriter> log_ = std::make_shared<core::MemoryWriter>();
  std::shared_ptr<Service> svc_;
};

TEST_F(TrashTest, PathsAreCheckedBeforeAnythingMoves) {
  const std::string a = File("a.txt"), b = File("b.txt");
  fs::create_directories(dl_ + "/made");
  core::Task task = TaskIn(dl_);
  struct Row {
    std::string name;
    std::vector<std::string> paths;
    std::string message;
  } rows[] = {
      {"a relative third path", {a, b, "c.txt"}, "relative path"},
      {"an empty path", {""}, "relative path"},
      {"the data folder",
       {home_.dir.Path("dovrik.db")},
       "path inside the Dovrik data or configuration directory"},
      {"a folder holding the data folder",
       {"/"},
       "path inside the Dovrik data or configuration directory"},
      {"the configuration folder",
       {home_.dir.Path("config/settings.json")},
       "path inside the Dovrik data or configuration directory"},
      {"the task folder itself", {dl_}, "path outside the task directory"},
      {"outside the task folder", {"/etc/hosts"}, "path outside the task directory"},
      {"a folder the task did not create", {dl_ + "/made"}, "a folder the download did not create"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = svc_->Bin().Trash(Bg(), row.paths, &task);
    ASSERT_FALSE(r);
    ExpectUnsafe(r.error(), "trash", row.message);
  }
  EXPECT_EQ(ReadFile(a), "data");
  EXPECT_EQ(ReadFile(b), "data");
  EXPECT_TRUE(svc_->Bin().ListTrash(Bg()).value().empty());
  // A missing path alone: nothing to do, nothing recorded.
  ASSERT_TRUE(svc_->Bin().Trash(Bg(), {dl_ + "/missing.txt"}, &task));
  EXPECT_TRUE(svc_->Bin().ListTrash(Bg()).value().empty());
  // A folder the task created goes.
  core::AddOwnedDir(&task, dl_ + "/made");
  ASSERT_TRUE(svc_->Bin().Trash(Bg(), {dl_ + "/made"}, &task));
  EXPECT_FALSE(fs::exists(dl_ + "/made"));
}

TEST_F(TrashTest, ItemsAreRecordedRestoredBesideNewFilesAndDeleted) {
  const std::string a = File("x/a\u200Bb.txt", "first");
  const std::string c = File("y/a\u200Bb.txt", "second");
  core::Task task = TaskIn(dl_);
  task.path = a;
  task.sha256 = std::string(64, 'f');
  ASSERT_TRUE(svc_->Bin().Trash(Bg(), {a, c}, &task));
  auto items = home_.db->Files().ListTrash(Bg()).value();
  ASSERT_EQ(items.size(), 2u);
  for (const store::TrashItem& item : items) {
    SCOPED_TRACE(item.original_path);
    EXPECT_EQ(item.name, "a\u200Bb.txt");  // unsanitized in the record
    EXPECT_EQ(item.trash_path, home_.dir.Path("trash/") + item.id + "/ab.txt");
    EXPECT_EQ(item.task_id, "task1");
    EXPECT_EQ(item.size, 5 + (item.original_path == c ? 1 : 0));
    EXPECT_EQ(item.sha256, item.original_path == a ? task.sha256 : "");
    EXPECT_EQ(fs::status(fs::path(item.trash_path).parent_path()).permissions() & fs::perms::all,
              fs::perms(0700));
  }
  EXPECT_FALSE(fs::exists(a));
  auto listed = svc_->Bin().ListTrash(Bg()).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].task_id, "task1");

  const store::TrashItem& first = items[0].original_path == a ? items[0] : items[1];
  const store::TrashItem& second = items[0].original_path == a ? items[1] : items[0];
  WriteFile(a, "a newcomer");
  auto restored = svc_->Bin().RestoreTrash(Bg(), first.id);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(*restored, dl_ + "/x/a\u200Bb (1).txt");
  EXPECT_EQ(ReadFile(*restored), "first");
  EXPECT_EQ(ReadFile(a), "a newcomer");
  EXPECT_FALSE(fs::exists(fs::path(first.trash_path).parent_path()));
  EXPECT_TRUE(core::Is(svc_->Bin().RestoreTrash(Bg(), first.id).error(), core::ErrNotFound));

  // Into a folder deleted meanwhile: made again.
  fs::remove_all(dl_ + "/y");
  EXPECT_EQ(svc_->Bin().RestoreTrash(Bg(), second.id).value(), c);
  EXPECT_EQ(ReadFile(c), "second");
}

TEST_F(TrashTest, GoneFilesAndRecordsPointingOutside) {
  const std::string a = File("gone.txt");
  ASSERT_TRUE(svc_->Bin().Trash(Bg(), {a}, nullptr));
  store::TrashItem item = home_.db->Files().ListTrash(Bg()).value().at(0);
  fs::remove(item.trash_path);
  auto conflict = svc_->Bin().RestoreTrash(Bg(), item.id);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(core::Is(conflict.error(), core::ErrConflict));
  EXPECT_EQ(conflict.error().Message(), "conflict: the trashed file no longer exists");
  EXPECT_EQ(svc_->Bin().DeleteTrash(Bg(), item.id, false).value(), 0);
  EXPECT_TRUE(home_.db->Files().ListTrash(Bg()).value().empty());

  // A record edited to point at a file outside the trash is never opened.
  const std::string outside = File("precious.txt", "keep me");
  ASSERT_TRUE(home_.db->Files().AddTrash(Bg(), {.id = "evil",
                                                .name = "precious.txt",
                                                .original_path = dl_ + "/elsewhere.txt",
                                                .trash_path = outside}));
  auto refused = svc_->Bin().RestoreTrash(Bg(), "evil");
  ASSERT_FALSE(refused);
  ExpectUnsafe(refused.error(), "restore", "the trash record points outside the trash directory");
  EXPECT_EQ(svc_->Bin().DeleteTrash(Bg(), "evil", true).value(), 0);
  EXPECT_EQ(ReadFile(outside), "keep me");
  EXPECT_TRUE(home_.db->Files().ListTrash(Bg()).value().empty());
  EXPECT_NE(log_->Contents().find("organize: trash record outside the trash directory dropped"),
            std::string::npos);
  EXPECT_TRUE(core::Is(svc_->Bin().DeleteTrash(Bg(), "nope", false).error(), core::ErrNotFound));
}

TEST_F(TrashTest, WithTheTrashOffFilesAreDeleted) {
  home_.settings->organize.trash.enabled = false;
  home_.settings->organize.trash.secure_delete_passes = 2;
  const std::string a = File("a.bin", std::string(3 << 20, 'a'));
  ASSERT_TRUE(svc_->Bin().Trash(Bg(), {a}, nullptr));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(HexNames(dl_).empty());
  EXPECT_FALSE(fs::exists(home_.dir.Path("trash")));
}

TEST_F(TrashTest, EmptyAndPurgeByCalendarDaysAndOrphans) {
  TrashSweep none = svc_->Bin().EmptyTrash(Bg(), false);
  EXPECT_EQ(none.removed, 0);
  EXPECT_EQ(none.freed, 0);
  EXPECT_FALSE(none.err);

  ASSERT_TRUE(svc_->Bin().Trash(Bg(), {File("old.txt", "12345")}, nullptr));
  home_.clock.Advance(std::chrono::hours(24));
  ASSERT_TRUE(svc_->Bin().Trash(Bg(), {File("newer.txt", "123")}, nullptr));
  // An unindexed folder: changed 23 hours before the purge, then one changed 25 hours before.
  const std::string young = home_.dir.Path("trash/young"), aged = home_.dir.Path("trash/aged");
  fs::create_directories(young);
  fs::create_directories(aged);
  WriteFile(aged + "/leftover", "1234567");
  home_.clock.Advance(std::chrono::hours(24) * 29 + std::chrono::minutes(1));
  auto set_mtime = [&](const std::string& path, std::chrono::hours ago) {
    const auto t = home_.clock.Now() - ago;
    const auto ns = t.time_since_epoch().count();
    struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  set_mtime(young, std::chrono::hours(23));
  set_mtime(aged, std::chrono::hours(25));
  TrashSweep purged = svc_->Bin().PurgeTrash(Bg());
  EXPECT_FALSE(purged.err) << purged.err.Message();
  EXPECT_EQ(purged.removed, 1);    // 30 days and a minute old; the other is 29 days old
  EXPECT_EQ(purged.freed, 5 + 7);  // the orphan's bytes count, not the orphan
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(aged));
  auto left = svc_->Bin().ListTrash(Bg()).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "newer.txt");

  home_.settings->organize.trash.retention_days = 0;
  home_.clock.Advance(std::chrono::hours(24) * 400);
  EXPECT_EQ(svc_->Bin().PurgeTrash(Bg()).removed, 0);
  TrashSweep emptied = svc_->Bin().EmptyTrash(Bg(), true);
  EXPECT_EQ(emptied.removed, 1);
  EXPECT_EQ(emptied.freed, 3);
  EXPECT_TRUE(svc_->Bin().ListTrash(Bg()).value().empty());
}

TEST_F(TrashTest, AcrossVolumes) {
  platform::ScopedTempDir shm("dovrik-trash", "/dev/shm");
  struct stat a, b;
  if (shm.Path().empty() || ::stat(shm.Path().c_str(), &b) != 0) GTEST_SKIP() << "no /dev/shm";
  ASSERT_EQ(::stat(dl_.c_str(), &a), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "one volume";
  Options o = home_.Base();
  o.paths.data = shm.Path();
  auto svc = Service::New(std::move(o)).value();
  const std::string path = File("far.bin", std::string(2 << 20, 'f'));
  ASSERT_TRUE(svc->Bin().Trash(Bg(), {path}, nullptr));
  EXPECT_FALSE(fs::exists(path));
  auto items = svc->Bin().ListTrash(Bg()).value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(svc->Bin().RestoreTrash(Bg(), items[0].id).value(), path);
  EXPECT_EQ(ReadFile(path), std::string(2 << 20, 'f'));
}

TEST_F(TrashTest, SecureDeletionLeavesNoNameBehind) {
  const std::string dir = dl_ + "/secure";
  fs::create_directories(dir + "/sub");
  WriteFile(dir + "/big.bin", std::string(3 << 20, 'x'));
  WriteFile(dir + "/half.bin", std::string(3 << 19, 'y'));
  WriteFile(dir + "/ro.txt", "read only");
  ASSERT_EQ(::chmod((dir + "/ro.txt").c_str(), 0400), 0);
  const std::string target = File("target.txt", "untouched");
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/sub/link").c_str()), 0);
  ASSERT_TRUE(svc_->Bin().RemovePath(Bg(), dir, 2));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(HexNames(dl_).empty());
  EXPECT_EQ(ReadFile(target), "untouched");

  // A link given directly goes, its target stays.
  ASSERT_EQ(::symlink(target.c_str(), (dl_ + "/direct").c_str()), 0);
  ASSERT_TRUE(svc_->Bin().RemovePath(Bg(), dl_ + "/direct", 3));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dl_ + "/direct")));
  EXPECT_EQ(ReadFile(target), "untouched");
  EXPECT_TRUE(svc_->Bin().RemovePath(Bg(), dl_ + "/none", 1));
}

TEST_F(TrashTest, OverwriteRefusesAnotherFileAndStopsOnCancel) {
  const std::string a = File("a.bin", "aaaa"), b = File("b.bin", "bbbb");
  struct stat other;
  ASSERT_EQ(::lstat(b.c_str(), &other), 0);
  auto swapped = Overwrite(Bg(), a, other, 1);
  ASSERT_FALSE(swapped);
  ExpectUnsafe(swapped.error(), "delete", "the file changed while it was being deleted");
  EXPECT_EQ(ReadFile(a), "aaaa");

  auto [ctx, cancel] = core::WithCancel(Bg());
  cancel();
  auto stopped = svc_->Bin().SecureDeleteFile(ctx, a, 2);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(core::Is(stopped.error(), core::ErrCanceled));
  EXPECT_TRUE(fs::exists(a));
}

}  // namespace
}  // namespace dovrik::organize
