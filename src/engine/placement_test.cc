/*
 * Exercises placement from the pure helpers up to whole moves on real temporary folders. The
 * Numbered and record tests need no files, while those built on PlacementTest stage a payload,
 * call MoveStaged through Place and then compare the disk, the returned Placed and the records or
 * log lines gathered by the hooks. The fixture keeps one record pointer between calls, as an owner
 * would, so a test that places the same path repeatedly has to reset it. The cross-volume tests
 * need /dev/shm to be a different file system from the temporary folder.
 */
#include "engine/placement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "engine/completion_testing.h"
#include "engine/engine_testing.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::engine {
namespace {

namespace fs = std::filesystem;

// The rows cover a name left as it is for n = 0, a compound extension, capitals that must survive,
// names without an extension, and ".profile", where the only dot leads the name and so the number
// goes at the end.
TEST(Numbered, KeepsExtensionsAndTheirCase) {
  struct Case {
    const char* path;
    int n;
    const char* want;
  } cases[] = {
      {.path = "/d/report.pdf", .n = 0, .want = "/d/report.pdf"},
      {.path = "/d/report.pdf", .n = 1, .want = "/d/report (1).pdf"},
      {.path = "/d/backup.tar.gz", .n = 2, .want = "/d/backup (2).tar.gz"},
      {.path = "/d/archive.TAR.GZ", .n = 1, .want = "/d/archive (1).TAR.GZ"},
      {.path = "/d/Photo.JPG", .n = 1, .want = "/d/Photo (1).JPG"},
      {.path = "/d/README", .n = 3, .want = "/d/README (3)"},
      {.path = "/d/.profile", .n = 1, .want = "/d/.profile (1)"},
      {.path = "/d/Album", .n = 1, .want = "/d/Album (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Numbered(c.path, c.n), c.want);
  }
}

TEST(PlacingRecord, RoundTripsInItsStoredForm) {
  PlacingRecord rec{.from = "/d/.dovrik/t1/setup.zip",
                    .to = "/d/setup (1).zip",
                    .stage = "/d/.dovrik-move-t1",
                    .size = 52428800,
                    .name = "setup.zip"};
  // The text is compared literally, so a change of key names or of their order shows up here.
  // copied, folder and sha256 hold their defaults and are therefore absent; 52428800 is 50 * 1024
  // * 1024.
  std::string text = EncodePlacing(rec);
  EXPECT_EQ(
      text,
      R"({"from":"/d/.dovrik/t1/setup.zip","to":"/d/setup (1).zip","stage":"/d/.dovrik-move-t1",)"
      R"("size":52428800,"name":"setup.zip"})");
  EXPECT_EQ(DecodePlacing(text), rec);
  // A damaged record is an empty one: the payload will be downloaded again.
  EXPECT_EQ(DecodePlacing("{not json"), PlacingRecord{});
  // This one is valid JSON, but size is a string. One field of the wrong type empties the whole
  // record.
  EXPECT_EQ(DecodePlacing(R"({"size":"big"})"), PlacingRecord{});
}

TEST(ParsePlacing, DropsEveryPathOutsideItsPlace) {
  core::Task t;
  t.id = "t1";
  t.dir = "/d";
  const std::string temp = "/d/.dovrik/t1";
  // A task without the metadata key gives no record at all, which differs from a damaged entry
  // that gives an empty record.
  EXPECT_FALSE(ParsePlacing(t, temp).has_value());

  t.meta["engine.placing"] = EncodePlacing({.from = "/d/.dovrik/t1/a.bin",
                                            .to = "/d/a.bin",
                                            .stage = "/d/.dovrik-move-t1",
                                            .copied = true,
                                            .size = 5});
  auto ok = ParsePlacing(t, temp);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->from, "/d/.dovrik/t1/a.bin");
  EXPECT_EQ(ok->to, "/d/a.bin");
  EXPECT_TRUE(ok->copied);

  // Each path breaks a different rule: from lies outside the temporary folder, to lies outside the
  // task's folder, and stage is in the right folder but named for another task. The flags that
  // depend on to and stage must fall with them.
  t.meta["engine.placing"] = EncodePlacing({.from = "/etc/passwd",
                                            .to = "/etc/a.bin",
                                            .stage = "/d/.dovrik-move-other",
                                            .copied = true,
                                            .folder = true,
                                            .size = 5});
  auto bad = ParsePlacing(t, temp);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->from, "");
  EXPECT_EQ(bad->to, "");
  EXPECT_FALSE(bad->folder);
  EXPECT_EQ(bad->stage, "");
  EXPECT_FALSE(bad->copied);

  // The folder itself, a path climbing out, and a temporary folder of another task.
  t.meta["engine.placing"] = EncodePlacing({.from = "/d/.dovrik/t1/a.bin", .to = "/d", .size = 5});
  // from is a good path in itself but does not lie below the temporary folder passed in, so it is
  // cleared. The next line checks that the task's folder itself is not accepted as a destination.
  EXPECT_EQ(ParsePlacing(t, "/d/.dovrik/t2")->from, "");
  EXPECT_EQ(ParsePlacing(t, temp)->to, "");
  // This begins with "/d/" as text but cleans to "/etc/a": the first ".." undoes x and the second
  // undoes d.
  t.meta["engine.placing"] = EncodePlacing({.to = "/d/x/../../etc/a"});
  EXPECT_EQ(ParsePlacing(t, temp)->to, "");
}

// A task folder, a temporary folder (optionally on another volume) and the hooks of a placement,
// with every record the placement asked to persist.
class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.Path("dl");
    // The temporary folder lies inside the task's folder, so by default both are on one volume and
    // a plain rename is enough. Tests for the copying route point temp elsewhere.
    temp = tmp.Path("dl/.dovrik/t1");
    fs::create_directories(temp);
    hooks.record = [this](const PlacingRecord* rec) {
      // The record is copied because the placement goes on changing the object behind the pointer.
      // A null pointer, which asks for removal, is kept as nullopt.
      records.push_back(rec ? std::optional<PlacingRecord>(*rec) : std::nullopt);
    };
    hooks.log = [this](std::string_view, std::string_view message, const core::StringMap&) {
      logs.emplace_back(message);
    };
  }

  // Writes below the current temp, so a test that changes temp must do so before staging. The
  // parent folders are created for names such as "subs/en.srt", and value() makes a failed write
  // stop the test at once.
  std::string Stage(const std::string& name, const std::string& content = "payload") {
    std::string p = temp + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    platform::WriteFileAtomic(p, content, 0644).value();
    return p;
  }

  PlaceRequest Request(std::vector<std::string> staged, const std::string& name,
                       core::CollisionPolicy policy = core::CollisionPolicy::kRename) {
    return PlaceRequest{.id = "t1",
                        .dir = dir,
                        .name = name,
                        .temp_dir = temp,
                        .policy = policy,
                        .staged = std::move(staged)};
  }

  // The fixture's rec is passed each time, so a second call starts with the record that the first
  // one left.
  core::Result<Placed> Place(const PlaceRequest& req) { return MoveStaged(Bg(), req, rec, hooks); }

  platform::ScopedTempDir tmp{"dovrik-place"};
  std::string dir, temp;
  PlaceHooks hooks;
  std::shared_ptr<PlacingRecord> rec;
  std::vector<std::optional<PlacingRecord>> records;
  std::vector<std::string> logs;
};

TEST_F(PlacementTest, RenameTakesTheFirstFreeNumberAndRecordsEachClaimFirst) {
  // With numbers 0, 1 and 2 taken, the search passes over them without writing a record, and the
  // claim succeeds at 3.
  for (const char* taken : {"report.pdf", "report (1).pdf", "report (2).pdf"}) {
    platform::WriteFileAtomic(dir + "/" + taken, taken, 0644).value();
  }
  std::string staged = Stage("report.pdf");
  auto placed = Place(Request({staged}, "report.pdf"));
  ASSERT_TRUE(placed) << placed.error().Message();
  EXPECT_EQ(placed->path, dir + "/report (3).pdf");
  EXPECT_EQ(placed->files, std::vector<std::string>{dir + "/report (3).pdf"});
  EXPECT_EQ(placed->name, "report (3).pdf");
  EXPECT_FALSE(placed->skipped);
  EXPECT_EQ(ReadAll(dir + "/report (3).pdf"), "payload");
  EXPECT_EQ(ReadAll(dir + "/report.pdf"), "report.pdf");
  EXPECT_FALSE(fs::exists(staged));
  // The claim of the free name was persisted, with the payload's size, before it happened.
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(records.back());
  EXPECT_EQ(records.back()->to, dir + "/report (3).pdf");
  EXPECT_EQ(records.back()->from, staged);
  // "payload" has 7 bytes. The stage is named as well, although a rename on one volume never uses
  // it, because it is filled in before the first claim.
  EXPECT_EQ(records.back()->size, 7);
  EXPECT_EQ(records.back()->stage, dir + "/.dovrik-move-t1");
}

TEST_F(PlacementTest, CompoundExtensionsStayWhole) {
  // With the plain name taken, the number must go before ".tar.gz", not between "tar" and "gz".
  platform::WriteFileAtomic(dir + "/archive.tar.gz", "old", 0644).value();
  auto placed = Place(Request({Stage("archive.tar.gz")}, "archive.tar.gz"));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->path, dir + "/archive (1).tar.gz");
}

TEST_F(PlacementTest, SkipKeepsTheExistingFileAndTheStagedPayload) {
  platform::WriteFileAtomic(dir + "/a.bin", "mine", 0644).value();
  std::string staged = Stage("a.bin");
  auto placed = Place(Request({staged}, "a.bin", core::CollisionPolicy::kSkip));
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed->skipped);
  EXPECT_EQ(placed->path, dir + "/a.bin");
  EXPECT_TRUE(placed->files.empty());
  EXPECT_EQ(ReadAll(dir + "/a.bin"), "mine");
  // Skipping leaves the staged file where it was; the placement does not delete it.
  EXPECT_EQ(ReadAll(staged), "payload");
  ASSERT_FALSE(records.empty());
  EXPECT_FALSE(records.back().has_value());  // the record is gone

  // A free name is simply claimed.
  auto fresh = Place(Request({Stage("b.bin")}, "b.bin", core::CollisionPolicy::kSkip));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->skipped);
  EXPECT_EQ(ReadAll(dir + "/b.bin"), "payload");
}

// Both rows without a usable trash must end alike: the old file stays and the payload becomes "a
// (1).bin". With the trash off, the old file is replaced directly.
TEST_F(PlacementTest, OverwriteNeverLosesTheOldFileWhenTheTrashIsOn) {
  struct Case {
    const char* name;
    bool trash_on;
    bool handler;
    bool handler_fails;
    const char* want_path;  // relative to the task folder
    bool old_kept;          // the old file still at a.bin
    bool trashed;
  } cases[] = {
      {.name = "trash takes it",
       .trash_on = true,
       .handler = true,
       .handler_fails = false,
       .want_path = "a.bin",
       .old_kept = false,
       .trashed = true},
      {.name = "trash fails",
       .trash_on = true,
       .handler = true,
       .handler_fails = true,
       .want_path = "a (1).bin",
       .old_kept = true,
       .trashed = false},
      {.name = "trash on, none registered",
       .trash_on = true,
       .handler = false,
       .handler_fails = false,
       .want_path = "a (1).bin",
       .old_kept = true,
       .trashed = false},
      {.name = "trash off",
       .trash_on = false,
       .handler = false,
       .handler_fails = false,
       .want_path = "a.bin",
       .old_kept = false,
       .trashed = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The working folder lies inside dir and goes with it, so it is created again before anything
    // is staged.
    fs::remove_all(dir);
    fs::create_directories(temp);
    // The staged path is the same in every round, so a record left from the round before would be
    // taken as belonging to the new payload.
    rec.reset();
    logs.clear();
    platform::WriteFileAtomic(dir + "/a.bin", "old", 0644).value();
    std::vector<std::string> trashed;
    hooks.trash_on = c.trash_on;
    hooks.trash = nullptr;
    if (c.handler) {
      // fails is captured by value, while trashed is captured by reference and lives only for this
      // round; the hook is set anew in the next.
      hooks.trash = [&, fails = c.handler_fails](const std::string& p) -> core::Result<void> {
        if (fails) return core::Fail(core::Error::New("trash is full"));
        trashed.push_back(p);
        // The handler really takes the file away, so the claim that follows finds nothing at a.bin
        // and must cope with that.
        fs::rename(p, tmp.Path("trashed"));
        return {};
      };
    }
    auto placed = Place(Request({Stage("a.bin")}, "a.bin", core::CollisionPolicy::kOverwrite));
    ASSERT_TRUE(placed) << placed.error().Message();
    EXPECT_EQ(placed->path, dir + "/" + c.want_path);
    EXPECT_EQ(ReadAll(dir + "/" + c.want_path), "payload");
    if (c.old_kept) {
      EXPECT_EQ(ReadAll(dir + "/a.bin"), "old");
      // Exactly one line is logged, both when the handler fails and when there is none.
      EXPECT_EQ(logs, std::vector<std::string>{"cannot move the overwritten file to the trash"});
    }
    EXPECT_EQ(trashed.size(), c.trashed ? 1u : 0u);
    if (c.trashed) {
      EXPECT_EQ(ReadAll(tmp.Path("trashed")), "old");
    }
  }
}

TEST_F(PlacementTest, OverwriteNeverReplacesAFolder) {
  // The destination name belongs to a folder. It is not a regular file, so even under overwrite
  // the numbered names are used, starting at 1.
  fs::create_directories(dir + "/a.bin");
  auto placed = Place(Request({Stage("a.bin")}, "a.bin", core::CollisionPolicy::kOverwrite));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->path, dir + "/a (1).bin");
  EXPECT_TRUE(fs::is_directory(dir + "/a.bin"));
}

TEST_F(PlacementTest, ManyFilesGoIntoAFreshFolder) {
  // The first staged file has the task's name, so "movie.mkv" is cut to "movie". That folder
  // exists, and the reserved one becomes "movie (1)".
  fs::create_directories(dir + "/movie");
  // The second file lies in a subfolder, which has to be built again inside the reserved folder.
  std::vector<std::string> staged = {Stage("movie.mkv", "video"), Stage("subs/en.srt", "text")};
  auto placed = Place(Request(staged, "movie.mkv"));
  ASSERT_TRUE(placed) << placed.error().Message();
  EXPECT_EQ(placed->path, dir + "/movie (1)");
  EXPECT_EQ(placed->name, "movie (1)");
  EXPECT_EQ(placed->files, (std::vector<std::string>{dir + "/movie (1)/movie.mkv",
                                                     dir + "/movie (1)/subs/en.srt"}));
  EXPECT_EQ(ReadAll(dir + "/movie (1)/subs/en.srt"), "text");
  ASSERT_TRUE(records.back());
  EXPECT_TRUE(records.back()->folder);
  EXPECT_EQ(records.back()->to, dir + "/movie (1)");

  // A restart of that task removes the folder it reserved.
  core::Task t;
  t.id = "t1";
  t.dir = dir;
  // The last persisted record has folder = true, so the removal may delete "movie (1)" with its
  // contents, while the user's "movie" is in no record and stays.
  t.meta["engine.placing"] = EncodePlacing(*records.back());
  core::Settings settings;
  RemovePlacement(t, &settings);
  EXPECT_FALSE(fs::exists(dir + "/movie (1)"));
  EXPECT_TRUE(fs::exists(dir + "/movie"));
}

TEST_F(PlacementTest, OverwriteMergesIntoAnExistingFolderThatStaysTheUsers) {
  platform::WriteFileAtomic(dir + "/album/keep.txt", "mine", 0644).value();
  // The first staged file is "one.mp3", not "album", so the folder name is used uncut. The folder
  // exists, and under overwrite the files are added to it.
  auto placed = Place(
      Request({Stage("one.mp3"), Stage("two.mp3")}, "album", core::CollisionPolicy::kOverwrite));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->path, dir + "/album");
  EXPECT_EQ(ReadAll(dir + "/album/keep.txt"), "mine");
  EXPECT_EQ(ReadAll(dir + "/album/two.mp3"), "payload");
  ASSERT_TRUE(records.back());
  // This flag alone separates a folder the user already had from one the task reserved. The
  // removal below keeps keep.txt because of it.
  EXPECT_FALSE(records.back()->folder);

  core::Task t;
  t.id = "t1";
  t.dir = dir;
  t.meta["engine.placing"] = EncodePlacing(*records.back());
  core::Settings settings;
  RemovePlacement(t, &settings);
  EXPECT_TRUE(fs::exists(dir + "/album/keep.txt"));
}

TEST_F(PlacementTest, AStagedFileOutsideTheTemporaryFolderIsRefused) {
  std::string outside = tmp.Write("elsewhere.bin", "x");
  // The first file is valid and the second is not: its path relative to temp begins with "..". The
  // whole placement then fails, and the stranger's file must still be in place.
  auto placed = Place(Request({Stage("a.bin"), outside}, "pack"));
  ASSERT_FALSE(placed);
  auto te = core::As<core::TaskError>(placed.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsafePath);
  EXPECT_EQ(te->message, "unexpected staged file location");
  EXPECT_EQ(ReadAll(outside), "x");
}

TEST_F(PlacementTest, AnotherVolumeGoesThroughACompleteStage) {
  // /dev/shm is normally a tmpfs of its own, so a rename from there fails with EXDEV and the
  // copying route is taken. On a single volume the copied point would be missing from the list
  // below.
  platform::ScopedTempDir shm("dovrik-place", "/dev/shm");
  ASSERT_FALSE(shm.Path().empty());
  temp = shm.Path("t1");
  fs::create_directories(temp);
  std::vector<std::string> points;
  hooks.point = [&](std::string_view p) { points.emplace_back(p); };
  platform::WriteFileAtomic(dir + "/a.bin", "taken", 0644).value();
  std::string staged = Stage("a.bin", std::string(300000, 'z'));

  auto placed = Place(Request({staged}, "a.bin"));
  ASSERT_TRUE(placed) << placed.error().Message();
  EXPECT_EQ(placed->path, dir + "/a (1).bin");
  EXPECT_EQ(ReadAll(dir + "/a (1).bin"), std::string(300000, 'z'));
  EXPECT_EQ(ReadAll(dir + "/a.bin"), "taken");
  EXPECT_FALSE(fs::exists(dir + "/.dovrik-move-t1"));
  // There is one claim-recorded point only, since the taken name a.bin is passed over before any
  // claim. The copy comes between that point and the claim of "a (1).bin".
  EXPECT_EQ(points,
            (std::vector<std::string>{std::string(kStageClaimRecorded), std::string(kStageCopied),
                                      std::string(kStageClaimed)}));
  // The complete copy was recorded before the stage was claimed.
  bool copied_recorded = false;
  // Entries that stand for a removed record are nullopt, so each one is tested before its flag is
  // read.
  for (const auto& r : records) copied_recorded |= r && r->copied;
  EXPECT_TRUE(copied_recorded);
}

// The .dovrik folder is swapped for a link to another folder holding a file of the same name
// after the payload was staged (or, across volumes, between the failed rename and the copy): the
// placement refuses rather than placing the other file, and places nothing.
TEST_F(PlacementTest, AWorkingFolderSwappedBeforeThePlacementIsRefused) {
  platform::ScopedTempDir shm("dovrik-place", "/dev/shm");
  ASSERT_FALSE(shm.Path().empty());
  struct Case {
    const char* name;
    std::string root;
    bool before_copy;  // swapped once the rename found another volume
    bool many;         // two files, placed into a folder of their own
  } cases[] = {
      {"one volume", tmp.Path("dl"), false, false},
      {"across volumes", shm.Path() + "/a", false, false},
      {"across volumes, before the copy", shm.Path() + "/b", true, false},
      {"two files on one volume", tmp.Path("dl2"), false, true},
      {"two files across volumes", shm.Path() + "/c", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.root;
    temp = root + "/.dovrik/t1";
    fs::create_directories(temp);
    std::vector<std::string> staged = {Stage("a.bin")};
    if (c.many) staged.push_back(Stage("b.bin"));
    // After this the path in staged still resolves, but through the link to other/t1, where a file
    // of the same name waits. The real payload is in gone/t1. root is captured by value because
    // the hook keeps a copy of the lambda.
    auto swap = [root] {
      fs::rename(root + "/.dovrik", root + "/gone");
      platform::WriteFileAtomic(root + "/other/t1/a.bin", "not the payload", 0644).value();
      platform::WriteFileAtomic(root + "/other/t1/b.bin", "not the payload", 0644).value();
      fs::create_directory_symlink("other", root + "/.dovrik");
    };
    // Cleared in each round, or the hook from an earlier one would swap that round's folders a
    // second time.
    hooks.check_space = nullptr;
    if (c.before_copy) {
      // The space check runs after the rename has failed across volumes and before the copy opens
      // the payload, which makes it the moment to swap the folder in between.
      hooks.check_space = [swap](const std::string&, int64_t) -> core::Result<void> {
        swap();
        return {};
      };
    } else {
      swap();
    }
    auto placed = Place(Request(staged, "a.bin"));
    ASSERT_FALSE(placed);
    EXPECT_EQ(core::As<core::TaskError>(placed.error())->kind, core::ErrorKind::kUnsafePath)
        << placed.error().Message();
    EXPECT_FALSE(fs::exists(dir + "/a.bin"));
    // "a" is the folder that two files named for "a.bin" would get. The working folder is opened
    // before a folder is reserved, so a refusal leaves none behind.
    EXPECT_FALSE(fs::exists(dir + "/a"));
    EXPECT_EQ(ReadAll(root + "/gone/t1/a.bin"), "payload");
    EXPECT_EQ(ReadAll(root + "/other/t1/a.bin"), "not the payload");
    rec.reset();
  }
}

TEST_F(PlacementTest, NotEnoughSpaceOnTheOtherVolumeIsDiskFull) {
  platform::ScopedTempDir shm("dovrik-place", "/dev/shm");
  temp = shm.Path("t1");
  fs::create_directories(temp);
  // Reached only because the rename fails between the volumes; on one volume the check is never
  // called.
  hooks.check_space = [](const std::string&, int64_t need) -> core::Result<void> {
    return core::Fail(
        core::NewError(core::ErrorKind::kDiskFull, "move",
                       fmt::format("not enough free disk space: need {} bytes", need)));
  };
  std::string staged = Stage("a.bin");
  auto placed = Place(Request({staged}, "a.bin"));
  ASSERT_FALSE(placed);
  // The kind set by the hook must arrive unchanged and not be turned into a general I/O error. The
  // staged payload stays, so the placement can be tried again.
  EXPECT_EQ(core::As<core::TaskError>(placed.error())->kind, core::ErrorKind::kDiskFull);
  EXPECT_EQ(ReadAll(staged), "payload");
  EXPECT_FALSE(fs::exists(dir + "/a.bin"));
}

TEST(RemoveStages, RemovesTheRecordedAndTheDefaultStage) {
  platform::ScopedTempDir tmp("dovrik-place");
  std::string dir = tmp.Path();
  core::Task t;
  t.id = "t1";
  t.dir = dir;
  platform::WriteFileAtomic(dir + "/.dovrik-move-t1", "partial", 0600).value();
  // Two stages are left. The one in sub can be found only through the record, the other by the
  // name made from the task's folder and id.
  platform::WriteFileAtomic(dir + "/sub/.dovrik-move-t1", "partial", 0600).value();
  platform::WriteFileAtomic(dir + "/keep", "mine", 0600).value();
  t.meta["engine.placing"] =
      EncodePlacing({.to = dir + "/sub/x", .stage = dir + "/sub/.dovrik-move-t1"});
  RemoveStages(t);
  EXPECT_FALSE(fs::exists(dir + "/.dovrik-move-t1"));
  EXPECT_FALSE(fs::exists(dir + "/sub/.dovrik-move-t1"));
  EXPECT_TRUE(fs::exists(dir + "/keep"));
}

}  // namespace
}  // namespace dovrik::engine
