#include "protocol/torrent/internal/payload_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/torrent/internal/completion_db.h"
#include "protocol/torrent/internal/errors.h"

namespace dovrik::torrent {
namespace {

namespace fs = std::filesystem;

const std::string kRootHash(20, '\x07');
const std::string kRootHex = "0707070707070707070707070707070707070707";

Layout LayoutOf(std::string name, std::vector<std::pair<std::vector<std::string>, int64_t>> files) {
  InfoDict d;
  d.name = std::move(name);
  d.piece_length = 16;
  int64_t total = 0;
  if (files.size() == 1 && files[0].first.empty()) {
    d.length = files[0].second;
    total = d.length;
  } else {
    d.has_files = true;
    for (auto& [path, len] : files) {
      d.files.push_back(InfoFile{.length = len, .path = path});
      total += len;
    }
  }
  d.pieces_size = ((total - 1) / 16 + 1) * 20;
  auto lay = BuildLayout(&d, 200, kRootHash);
  EXPECT_TRUE(lay) << lay.error().Message();
  return *lay;
}

Layout Album() { return LayoutOf("Album", {{{"a.flac"}, 40}, {{"b.flac"}, 10}}); }
Layout Movie() { return LayoutOf("movie.mkv", {{{}, 40}}); }

void Touch(const std::string& path) { std::ofstream(path) << "old"; }

TEST(NumberedNameTest, KeepsTheExtensionAndItsCase) {
  struct Case {
    std::string name;
    int n;
    bool file;
    std::string want;
  } cases[] = {
      {"movie.MKV", 1, true, "movie (1).MKV"},
      {"backup.tar.gz", 2, true, "backup (2).tar.gz"},
      {"Album", 1, false, "Album (1)"},
      {"Album.v2", 3, false, "Album.v2 (3)"},
      {".bashrc", 1, true, ".bashrc (1)"},
      {"noext", 4, true, "noext (4)"},
      {"same", 0, true, "same"},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberedName(c.name, c.n, c.file), c.want) << c.name;
}

TEST(WrapFolderTest, TaskNameThenStemThenHash) {
  Layout loose = LayoutOf("-", {{{"movie.mkv"}, 40}, {{"movie.srt"}, 10}});
  EXPECT_EQ(WrapFolder(loose, "Films", kRootHex), "Films");
  EXPECT_EQ(WrapFolder(loose, "movie.mkv", kRootHex), "movie");
  EXPECT_EQ(WrapFolder(loose, "", kRootHex), kRootHex);
}

class PayloadRootTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.Path(); }
  platform::ScopedTempDir tmp_;
};

TEST_F(PayloadRootTest, RenameNumbersATakenName) {
  Touch(tmp_ / "movie.mkv");
  auto plan = ChooseRoot(Dir(), Movie(), kRootHex, RootInput{});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->root, "movie (1).mkv");
  EXPECT_TRUE(plan->fresh);
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "movie (1).mkv"));
  plan = ChooseRoot(Dir(), Movie(), kRootHex, RootInput{});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->root, "movie (2).mkv");

  fs::create_directory(tmp_ / "Album");
  plan = ChooseRoot(Dir(), Album(), kRootHex, RootInput{});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->root, "Album (1)");
  EXPECT_TRUE(fs::is_directory(tmp_ / "Album (1)"));
}

TEST_F(PayloadRootTest, FreeNamesAreReservedInPlace) {
  auto plan = ChooseRoot(Dir(), Album(), kRootHex, RootInput{});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->root, "");
  EXPECT_TRUE(plan->fresh);
  EXPECT_TRUE(fs::is_directory(tmp_ / "Album"));
}

TEST_F(PayloadRootTest, SkipListsTheExistingPayload) {
  fs::create_directory(tmp_ / "Album");
  auto plan = ChooseRoot(Dir(), Album(), kRootHex, RootInput{.policy = "skip"});
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_TRUE(plan->skip.has_value());
  EXPECT_EQ(*plan->skip, std::vector<std::string>{tmp_ / "Album"});
  EXPECT_FALSE(fs::exists(tmp_ / "Album (1)"));
}

TEST_F(PayloadRootTest, OverwriteReplacesRegularFilesOnly) {
  fs::create_directory(tmp_ / "Album");
  Touch(tmp_ / "Album/a.flac");
  auto plan = ChooseRoot(Dir(), Album(), kRootHex, RootInput{.policy = "overwrite"});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->root, "");
  EXPECT_EQ(plan->replace, std::vector<std::string>{tmp_ / "Album/a.flac"});

  // A link where a payload file belongs is never written through: a numbered name is taken.
  fs::create_symlink("/etc/passwd", tmp_ / "Album/b.flac");
  plan = ChooseRoot(Dir(), Album(), kRootHex, RootInput{.policy = "overwrite"});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->root, "Album (1)");
  EXPECT_TRUE(plan->replace.empty());
}

TEST_F(PayloadRootTest, LooseFilesAreWrappedWhenOneExists) {
  Layout loose = LayoutOf("-", {{{"movie.mkv"}, 40}, {{"movie.srt"}, 10}});
  if (!loose.top().empty()) GTEST_SKIP() << "layout gives this torrent a top folder";
  auto plan = ChooseRoot(Dir(), loose, kRootHex, RootInput{});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->root, "");
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "movie.mkv"));
  fs::remove(tmp_ / "movie.mkv");
  fs::remove(tmp_ / "movie.srt");
  Touch(tmp_ / "movie.srt");
  plan = ChooseRoot(Dir(), loose, kRootHex, RootInput{.wrap_name = "movie.mkv"});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->root, "movie");
  // The partial reservation was undone.
  EXPECT_FALSE(fs::exists(tmp_ / "movie.mkv"));
}

TEST_F(PayloadRootTest, ReserveRefusesALinkAndAnExistingName) {
  fs::create_symlink("/tmp", tmp_ / "ln");
  auto r = ReserveName(Dir(), "ln", true);
  ASSERT_FALSE(r);
  r = ReserveName(Dir(), "ln", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_symlink(tmp_ / "ln"));
}

TEST_F(PayloadRootTest, RunsOutOfNumbers) {
  Layout lay = Album();
  fs::create_directory(tmp_ / "Album");
  for (int n = 1; n <= 9999; ++n) ::mkdir((tmp_ / NumberedName("Album", n, false)).c_str(), 0755);
  auto plan = ChooseRoot(Dir(), lay, kRootHex, RootInput{});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().Message(), "no free name for Album in the download folder");
}

TEST_F(PayloadRootTest, DecisionIsRecordedOnceAndSkipIsNot) {
  auto db = CompletionDB::Open(tmp_ / "db");
  ASSERT_TRUE(db) << db.error().Message();
  std::string dir = tmp_ / "dl";
  fs::create_directory(dir);
  fs::create_directory(dir + "/Album");
  const std::string ns = "T1/" + kRootHex;

  auto plan = DecideRoot(**db, ns, dir, Album(), kRootHex, RootInput{.policy = "skip"});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_TRUE(plan->skip.has_value());
  auto root = (*db)->Root(ns);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->has_value());

  plan = DecideRoot(**db, ns, dir, Album(), kRootHex, RootInput{});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->root, "Album (1)");
  // A restart finds the record: the same folder, nothing new claimed.
  plan = DecideRoot(**db, ns, dir, Album(), kRootHex, RootInput{});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->root, "Album (1)");
  EXPECT_FALSE(plan->fresh);
  EXPECT_FALSE(fs::exists(dir + "/Album (2)"));

  // The resume state's root recreates a lost record; use-existing keeps the natural names.
  const std::string ns2 = "T2/" + kRootHex;
  plan = DecideRoot(**db, ns2, dir, Album(), kRootHex,
                    RootInput{.state_set = true, .state_root = "Album (1)"});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->root, "Album (1)");
  const std::string ns3 = "T3/" + kRootHex;
  plan = DecideRoot(**db, ns3, dir, Album(), kRootHex, RootInput{.use_existing = true});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->root, "");
  ASSERT_TRUE((*db)->Close());
}

}  // namespace
}  // namespace dovrik::torrent
