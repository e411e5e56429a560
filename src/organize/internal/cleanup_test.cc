/*
 * Checks the name rules for task folders and the cleaner that deletes leftover download folders.
 * The fixture points the service settings at a scoped temporary tree, saves tasks in the database
 * and lays out folders with chosen ages. The cleanup tests run a dry pass first and then a real
 * one over the same tree, so the two reports can be compared with each other and with the disk.
 */
#include "organize/internal/cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "organize/internal/organize_testing.h"
#include "organize/service.h"
#include "store/store.h"

namespace dovrik::organize {
namespace {

namespace fs = std::filesystem;
using testing::Bg;
using testing::WriteFile;

// Sets the loose check beside the strict one. A name such as "cache" is plausible without having
// the shape of a new ID, and the cleanup test below relies on that difference. The 129-character
// row is refused for its length, as its characters are ordinary.
TEST(TaskIDShapes, Table) {
  struct Row {
    std::string name;
    bool plausible, new_shape;
  } rows[] = {
      {"06h86ee654000a4n0e90", true, true},
      {"cache", true, false},
      {".hidden", false, false},
      {"a b", false, false},
      {"a:b", false, false},
      {"", false, false},
      {std::string(129, 'x'), false, false},
      {"06h86ee654000a4n0e9u", true, false},  // no u
      {"06H86EE654000A4N0E90", true, false},
      {"a\x7f", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PlausibleID(row.name), row.plausible);
    EXPECT_EQ(IsNewIDShape(row.name), row.new_shape);
  }
}

// downloads_ has to stay declared above dl_ and temp_, because members are initialised in
// declaration order and both paths are derived from it.
class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are filled in and both directories exist before the service is created from
    // home_.Base().
    home_.settings->downloads.default_dir = dl_;
    home_.settings->downloads.temp_dir = temp_;
    fs::create_directories(dl_ + "/.dovrik");
    fs::create_directories(temp_);
    svc_ = Service::New(home_.Base()).value();
  }
  // A task folder in container, last changed ago before the clock's now.
  std::string Folder(const std::string& container, const std::string& name,
                     std::chrono::minutes ago) {
    const std::string path = container + "/" + name;
    fs::create_directories(path);
    // Five bytes per folder make the freed total easy to predict in the dry run.
    WriteFile(path + "/part", "12345");
    // The count is taken as nanoseconds and split for timespec: 1'500'000'000 becomes 1 second and
    // 500'000'000 nanoseconds. The two array elements are access time and modification time.
    const auto ns = (home_.clock.Now() - ago).time_since_epoch().count();
    struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                {ns / 1'000'000'000, ns % 1'000'000'000}};
    // Stamping comes after the write, since creating "part" would otherwise set the folder's
    // modification time back to the present.
    for (const std::string& p : {path + "/part", path}) {
      EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    return path;
  }
  // A failed ASSERT leaves just this helper, not the calling test; Folder uses EXPECT because
  // ASSERT needs a void function.
  void Task(const std::string& id, core::Status status) {
    core::Task t{.id = id, .url = "http://h/" + id, .name = id, .dir = dl_, .status = status};
    ASSERT_TRUE(home_.db->Tasks().SaveTask(Bg(), t));
  }

  testing::ServiceHome home_;
  platform::ScopedTempDir downloads_{"dovrik-cleanup"};
  std::string dl_ = downloads_.Path("dl");
  std::string temp_ = downloads_.Path("tmp");
  std::shared_ptr<Service> svc_;
};

TEST_F(Cleanup, RemovesOnlyWhatNoTaskNeeds) {
  using std::chrono::minutes;
  const std::string box = dl_ + "/.dovrik";
  constexpr auto kDay = minutes(24 * 60);
  Task("done", core::Status::kCompleted);
  Task("paused13", core::Status::kPaused);
  Task("failed15", core::Status::kFailed);
  Task("queued", core::Status::kQueued);
  const std::string id_shape = "06h86ee654000a4n0e90";
  // Four reasons to go: a completed task at any age, a failed task after 15 days, an unknown name
  // after 3 minutes, and an ID-shaped name in the temporary root.
  std::vector<std::string> want = {
      Folder(box, "done", minutes(0)),
      Folder(box, "failed15", kDay * 15),
      Folder(box, "orphan", minutes(3)),
      Folder(temp_, id_shape, minutes(3)),
  };
  std::sort(want.begin(), want.end());
  // Near misses that must stay. The queued task is kept at 30 days, so age alone does not condemn
  // a folder, and an orphan of 1 minute is still too young.
  Folder(box, "paused13", kDay * 13);
  Folder(box, "queued", kDay * 30);
  Folder(box, "young-orphan", minutes(1));
  Folder(box, ".hidden", kDay);
  Folder(box, "a b", kDay);
  Folder(box, "a:b", kDay);
  // In the temporary root a plausible name is not enough, whereas "orphan" in the .dovrik folder
  // goes.
  Folder(temp_, "cache", kDay);
  WriteFile(box + "/file-orphan", "not a folder");

  std::vector<core::Error> failures;
  auto dry = svc_->Cleaner().CleanupTemp(Bg(), /*dry_run=*/true, &failures);
  ASSERT_TRUE(dry) << dry.error().Message();
  EXPECT_TRUE(failures.empty());
  std::vector<std::string> dry_paths = dry->removed;
  std::sort(dry_paths.begin(), dry_paths.end());
  EXPECT_EQ(dry_paths, want);
  // Four folders of 5 bytes each.
  EXPECT_EQ(dry->freed, 20);
  for (const std::string& p : want) EXPECT_TRUE(fs::exists(p)) << p;

  auto real = svc_->Cleaner().CleanupTemp(Bg(), /*dry_run=*/false, &failures);
  ASSERT_TRUE(real);
  std::vector<std::string> real_paths = real->removed;
  std::sort(real_paths.begin(), real_paths.end());
  EXPECT_EQ(real_paths, dry_paths);
  EXPECT_EQ(real->freed, dry->freed);
  for (const std::string& p : want) EXPECT_FALSE(fs::exists(p)) << p;
  for (const char* kept :
       {"paused13", "queued", "young-orphan", ".hidden", "a b", "a:b", "file-orphan"}) {
    EXPECT_TRUE(fs::exists(box + "/" + kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(temp_ + "/cache"));

  // With the age setting at 0 a failed task's folder stays for ever.
  home_.settings->organize.cleanup_temp_after_days = 0;
  Task("failed99", core::Status::kFailed);
  Folder(box, "failed99", kDay * 99);
  // An empty list also shows that the earlier survivors are still kept on a further pass.
  EXPECT_TRUE(svc_->Cleaner().CleanupTemp(Bg(), false, &failures)->removed.empty());
}

TEST_F(Cleanup, AnEmptiedDotFolderGoesAndFoldersBelowTheDownloadsAreFound) {
  // Two levels under the download directory, so the cleaner has to search for .dovrik folders
  // rather than look in the top one alone.
  const std::string deep = dl_ + "/Video/site";
  fs::create_directories(deep + "/.dovrik");
  Task("done", core::Status::kCompleted);
  Folder(deep + "/.dovrik", "done", std::chrono::minutes(0));
  std::vector<core::Error> failures;
  auto dry = svc_->Cleaner().CleanupTemp(Bg(), true, &failures);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->removed, std::vector<std::string>{deep + "/.dovrik/done"});
  // The dry pass must leave the dot folder, although removing its single child would empty it.
  EXPECT_TRUE(fs::exists(deep + "/.dovrik"));
  auto real = svc_->Cleaner().CleanupTemp(Bg(), false, &failures);
  ASSERT_TRUE(real);
  EXPECT_FALSE(fs::exists(deep + "/.dovrik"));
  EXPECT_FALSE(fs::exists(dl_ + "/.dovrik"));  // emptied too (it held nothing)
  EXPECT_TRUE(fs::exists(temp_));              // the temporary root itself stays
}

}  // namespace
}  // namespace dovrik::organize
