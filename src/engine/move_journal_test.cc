/*
 * Checks the journal on real files in a temporary home with a real store. The fixture lays out an
 * album of two files and a stored task t1 that owns it, and Record describes its move from a to b.
 * The tests then either run Relocate, or write a journal by hand, shape the disk as a crash would
 * leave it and run Recover. They judge by the files, the stored task, the journal file and the
 * logged messages.
 */
#include "engine/move_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "engine/completion_testing.h"
#include "engine/engine_testing.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

namespace fs = std::filesystem;

TEST(MoveRecord, RoundTripsInItsStoredForm) {
  MoveRecord rec{.task = "t1",
                 .from = "/d/album",
                 .to = "/e/album",
                 .stage = "/e/.dovrik-move-t1",
                 .copied = true,
                 .dir = "/e",
                 .name = "album",
                 .output = true,
                 .size = 10};
  std::string text = EncodeMove(rec);
  // The exact text pins names and order of the fields, since a later process has to read what an
  // earlier one wrote.
  EXPECT_EQ(text, R"({"task":"t1","from":"/d/album","to":"/e/album","stage":"/e/.dovrik-move-t1",)"
                  R"("copied":true,"dir":"/e","name":"album","output":true,"size":10})");
  EXPECT_EQ(DecodeMove(text), rec);
  // Refused are valid JSON that is not an object, and an object without a task.
  EXPECT_FALSE(DecodeMove("[]"));
  EXPECT_FALSE(DecodeMove(R"({"from":"/d"})"));
}

// A store holding one completed task whose folder album lies in a/, a journal over the data
// folder, and the lines the journal logged.
class JournalTest : public ::testing::Test {
 protected:
  // The replay test calls this again for each case, so it must put back the album and the stored
  // task whatever the last case did to them. It does not empty b.
  void SetUp() override {
    a = home.tmp.Path("a");
    b = home.tmp.Path("b");
    fs::create_directories(b);
    home.tmp.Write("a/album/one.mp3", "one");
    home.tmp.Write("a/album/cd2/two.mp3", "two!");
    core::Task t = AlbumTask(a);
    ASSERT_TRUE(home.OpenStore().Tasks().SaveTask(Bg(), t));
  }

  // Both hooks add to the same list and keep the message alone. They hold the fixture's pointer,
  // so a journal must not outlive its test.
  MoveJournal Journal() {
    JournalHooks hooks;
    hooks.log = [this](std::string_view, std::string_view message, const core::StringMap&) {
      logs.emplace_back(message);
    };
    hooks.task_log = [this](const core::TaskID&, std::string_view, std::string_view message,
                            const core::StringMap&) { logs.emplace_back(message); };
    return MoveJournal(home.paths.data, hooks);
  }

  // The size is that of the two files SetUp writes: 3 bytes of "one" and 4 of "two!". The stage
  // carries the name the journal expects for t1; with another one, a replay would leave it on the
  // disk.
  MoveRecord Record() {
    return MoveRecord{.task = "t1",
                      .from = a + "/album",
                      .to = b + "/album",
                      .stage = b + "/.dovrik-move-t1",
                      .dir = b,
                      .name = "album",
                      .output = true,
                      .size = 7};
  }

  std::string JournalFile(const std::string& name = "t1.json") {
    return home.paths.data + "/moves/" + name;
  }

  core::Task Stored() { return home.store->Tasks().GetTask(Bg(), "t1").value(); }

  EngineHome home;
  std::string a, b;
  std::vector<std::string> logs;
};

TEST_F(JournalTest, AMoveIsJournaledUntilTheCallerDropsIt) {
  auto j = Journal();
  ASSERT_TRUE(j.Relocate(Bg(), Record()));
  EXPECT_EQ(ReadAll(b + "/album/cd2/two.mp3"), "two!");
  EXPECT_FALSE(fs::exists(a + "/album"));
  // Relocate succeeded, yet its journal must still be there: the task record does not name the new
  // place until the caller has stored it.
  auto text = platform::ReadFileLimited(JournalFile(), 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(DecodeMove(*text)->to, b + "/album");
  EXPECT_EQ(fs::status(JournalFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  j.Drop("t1");
  EXPECT_FALSE(fs::exists(JournalFile()));
}

TEST_F(JournalTest, AnExistingDestinationRefusesTheMoveAndLeavesNoJournal) {
  // The destination folder already exists with a file of its own, so the move must fail with both
  // sides as they were, and Relocate drops the journal itself.
  home.tmp.Write("b/album/theirs.txt", "theirs");
  auto r = Journal().Relocate(Bg(), Record());
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrConflict));
  EXPECT_FALSE(fs::exists(JournalFile()));
  EXPECT_EQ(ReadAll(a + "/album/one.mp3"), "one");
  EXPECT_EQ(ReadAll(b + "/album/theirs.txt"), "theirs");
}

// Flags a case leaves out are false. Each case builds the disk from its flags, writes the journal
// and replays it once.
TEST_F(JournalTest, ReplayFinishesOrUndoesByWhatIsOnTheDisk) {
  struct Case {
    const char* name;
    bool copied;
    // The disk as a crash left it.
    bool stage_partial, stage_complete, moved, foreign_to, from_gone;
    // After the replay.
    bool want_from, want_to_ours;
    const char* want_path;  // the stored task's path, relative to the temporary home
    const char* want_log;
  } cases[] = {
      {.name = "crash before the rename",
       .copied = false,
       .want_from = true,
       .want_path = "a/album",
       .want_log = "an interrupted move was undone"},
      {.name = "crash during the copy",
       .copied = false,
       .stage_partial = true,
       .want_from = true,
       .want_path = "a/album",
       .want_log = "an interrupted move was undone"},
      {.name = "crash before the final rename",
       .copied = true,
       .stage_complete = true,
       .want_from = true,
       .want_path = "a/album",
       .want_log = "an interrupted move was undone"},
      {.name = "crash before the old copy went",
       .copied = true,
       .moved = true,
       .want_from = false,
       .want_to_ours = true,
       .want_path = "b/album",
       .want_log = "an interrupted move was completed"},
      {.name = "same volume, renamed",
       .copied = false,
       .moved = true,
       .from_gone = true,
       .want_from = false,
       .want_to_ours = true,
       .want_path = "b/album",
       .want_log = "an interrupted move was completed"},
      // The stage was dropped after a lost claim while the journal still said copied: what lies
      // at the destination is somebody else's, and the old copy is the only one.
      {.name = "foreign destination",
       .copied = true,
       .foreign_to = true,
       .want_from = true,
       .want_path = "a/album",
       .want_log = "an interrupted move was undone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left in b by the previous case would change the verdict, so b is emptied separately
    // below.
    SetUp();  // a fresh disk and task for every case
    fs::remove_all(b);
    fs::create_directories(b);
    logs.clear();
    MoveRecord rec = Record();
    rec.copied = c.copied;
    // One byte of the three in one.mp3 stands for a copy cut short.
    if (c.stage_partial) home.tmp.Write("b/.dovrik-move-t1/one.mp3", "o");
    // The copy is whole, but nothing lies at the destination yet, so even with copied set the move
    // is undone and the stage removed.
    if (c.stage_complete)
      fs::copy(a + "/album", b + "/.dovrik-move-t1", fs::copy_options::recursive);
    // The old album stays beside the new one. With copied set and no stage, and 7 bytes at the
    // destination as recorded, the replay finishes the move and deletes the old copy.
    if (c.moved) fs::copy(a + "/album", b + "/album", fs::copy_options::recursive);
    // With the source gone the size is not compared; its absence alone shows that the rename took
    // place.
    if (c.from_gone) fs::remove_all(a + "/album");
    // This file has 6 bytes where 7 were recorded. That difference is all that keeps the replay
    // from deleting the old copy here, as copied is set and no stage exists.
    if (c.foreign_to) home.tmp.Write("b/album/theirs.txt", "theirs");
    ASSERT_TRUE(Journal().Write(rec));

    Journal().Recover(Bg(), *home.store);

    EXPECT_FALSE(fs::exists(JournalFile()));
    EXPECT_FALSE(fs::exists(b + "/.dovrik-move-t1"));
    // The nested file is checked, so a removal or a copy that stopped at the top folder would
    // show.
    EXPECT_EQ(fs::exists(a + "/album/cd2/two.mp3"), c.want_from);
    if (c.want_to_ours) {
      EXPECT_EQ(ReadAll(b + "/album/cd2/two.mp3"), "two!");
    }
    if (c.foreign_to) {
      EXPECT_EQ(ReadAll(b + "/album/theirs.txt"), "theirs");
    }
    core::Task t = Stored();
    EXPECT_EQ(t.path, home.tmp.Path(c.want_path));
    if (c.want_to_ours) {
      EXPECT_EQ(t.dir, b);
      EXPECT_EQ(t.files,
                (std::vector<std::string>{b + "/album/one.mp3", b + "/album/cd2/two.mp3"}));
    } else {
      EXPECT_EQ(t.dir, a);
    }
    // Comparing the whole list also proves that a replay logs one line and no warning.
    EXPECT_EQ(logs, std::vector<std::string>{c.want_log});
  }
}

TEST_F(JournalTest, JournalsThatDoNotBelongAreRemovedWithoutAMove) {
  // With the new album present and the old one gone, a replay of t1's record would count as
  // completed and change the stored path. The unchanged path below therefore shows that other.json
  // was not replayed.
  home.tmp.Write("b/album/one.mp3", "one");
  fs::remove_all(a + "/album");
  MoveRecord rec = Record();
  // A record of t1 under another name, a damaged file, and a completed move of a task that no
  // longer exists.
  platform::WriteFileAtomic(JournalFile("other.json"), EncodeMove(rec), 0600).value();
  platform::WriteFileAtomic(JournalFile("t2.json"), "{oops", 0600).value();
  // This file's name matches its record, so it is replayed; the store does not know the task, and
  // the replay ends without touching the files at the destination.
  rec.task = "gone";
  rec.stage = b + "/.dovrik-move-gone";
  platform::WriteFileAtomic(JournalFile("gone.json"), EncodeMove(rec), 0600).value();

  Journal().Recover(Bg(), *home.store);

  EXPECT_FALSE(fs::exists(JournalFile("other.json")));
  EXPECT_FALSE(fs::exists(JournalFile("t2.json")));
  EXPECT_FALSE(fs::exists(JournalFile("gone.json")));
  EXPECT_EQ(Stored().path, a + "/album");
  EXPECT_EQ(ReadAll(b + "/album/one.mp3"), "one");
}

TEST_F(JournalTest, AReplayThatCannotReachTheStoreKeepsItsJournal) {
  home.tmp.Write("b/album/one.mp3", "one");
  ASSERT_TRUE(Journal().Write(Record()));
  // A closed store gives an error other than task not found, so the replay stops before it looks
  // at the disk and Recover keeps the file.
  ASSERT_TRUE(home.store->Close());
  Journal().Recover(Bg(), *home.store);
  EXPECT_TRUE(fs::exists(JournalFile()));
  EXPECT_EQ(logs, std::vector<std::string>{"cannot recover an interrupted move"});
}

TEST(MoveJournal, NoDataFolderOrAnUnsafeIdMeansNoJournal) {
  MoveJournal none("", {});
  EXPECT_EQ(none.PathFor("t1"), "");
  // Writing without a data folder succeeds and does nothing, so moves work without a journal.
  EXPECT_TRUE(none.Write(MoveRecord{.task = "t1"}));
  MoveJournal j("/data", {});
  EXPECT_EQ(j.PathFor("t1"), "/data/moves/t1.json");
  // The id becomes a file name, and this one would lead out of the moves folder.
  EXPECT_EQ(j.PathFor("../t1"), "");
  EXPECT_EQ(j.PathFor(""), "");
}

}  // namespace
}  // namespace dovrik::engine
