/*
 * Drives the writer on real files with bounds of a few bytes and a fake clock, so that the tests
 * decide when a rotation happens and which time its file name carries. Rotated lists what lies
 * beside the live log and Slurp reads a file back, which together show where each line ended up.
 */
#include "platform/rotating_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/scoped_temp_dir.h"

namespace dovrik::platform {
namespace {

namespace fs = std::filesystem;

// Stamps have a fixed width and run from year to millisecond, so sorting by name puts the oldest
// first.
std::vector<std::string> Rotated(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != "dovrik.log") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  // 56 years of 365 days after 1970 fall in December 2025; the real time plays no part.
  void SetUp() override { clock_.Set(core::Time(std::chrono::hours(24 * 365 * 56))); }
  platform::ScopedTempDir dir_{"dovrik-rotate"};
  std::string path_ = dir_.Path() + "/dovrik.log";
  core::FakeClock clock_;
};

// A line that would pass the bound goes into a fresh file; the old one keeps its lines whole under
// a name with the rotation's local time, and only the newest max_backups rotated files stay.
TEST_F(RotatingWriterTest, RotatesWholeLinesAndKeepsTheNewestBackups) {
  auto w = RotatingFileWriter::Open(path_, {.max_size = 20, .max_backups = 5, .clock = &clock_});
  ASSERT_TRUE(w) << w.error().Message();
  const std::string first_name = (*w)->BackupName(clock_.Now());
  EXPECT_TRUE(first_name.starts_with("dovrik-")) << first_name;
  EXPECT_TRUE(first_name.ends_with(".log")) << first_name;
  EXPECT_EQ(first_name.size(), std::string("dovrik-2026-12-16T00-39-12.123.log").size());

  ASSERT_TRUE((*w)->Write("0123456789\n"));
  ASSERT_TRUE((*w)->Write("abcdefgh\n"));  // 20 bytes: still fits
  clock_.Advance(std::chrono::seconds(1));
  // 20 + 5 bytes pass the bound, so both earlier lines move to the backup.
  ASSERT_TRUE((*w)->Write("next\n"));
  ASSERT_EQ(Rotated(dir_.Path()).size(), 1u);
  EXPECT_EQ(Slurp(dir_.Path() + "/" + Rotated(dir_.Path())[0]), "0123456789\nabcdefgh\n");
  EXPECT_EQ(Slurp(path_), "next\n");

  // Six more rotations: the oldest two go, five stay, the newest among them.
  for (int i = 0; i < 6; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    // Each line is 31 bytes, over the bound by itself, so it goes whole into a fresh file and is
    // moved aside by the next write.
    ASSERT_TRUE((*w)->Write(std::string(30, 'a' + i) + "\n"));
  }
  auto names = Rotated(dir_.Path());
  ASSERT_EQ(names.size(), 5u);
  // Seven files were rotated: the first, "next" and the lines of a to e. The first two are gone, e
  // is the newest backup and f is still in the live log.
  EXPECT_EQ(Slurp(dir_.Path() + "/" + names.back()), std::string(30, 'e') + "\n");
  EXPECT_EQ(Slurp(path_), std::string(30, 'f') + "\n");
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(core::ErrorText((*w)->Write("late\n")), "log file closed");
}

TEST_F(RotatingWriterTest, RemovesRotatedFilesPastTheirAgeAndLeavesOtherFiles) {
  auto w = RotatingFileWriter::Open(
      path_, {.max_size = 10, .max_backups = 5, .max_age = std::chrono::hours(24), .clock = &clock_});
  ASSERT_TRUE(w) << w.error().Message();
  // Named by the writer itself, so the file counts as a backup 48 hours old, twice the allowed
  // age.
  const std::string old_name = (*w)->BackupName(clock_.Now() - std::chrono::hours(48));
  { std::ofstream(dir_.Path() + "/" + old_name) << "old\n"; }
  { std::ofstream(dir_.Path() + "/dovrik-notes.log") << "mine\n"; }
  // These 11 bytes pass the bound of 10 but meet an empty file, so only the second write rotates
  // and prunes.
  ASSERT_TRUE((*w)->Write("0123456789\n"));
  ASSERT_TRUE((*w)->Write("0123456789\n"));
  auto names = Rotated(dir_.Path());
  EXPECT_EQ(std::count(names.begin(), names.end(), old_name), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "dovrik-notes.log"), 1);
  // The notes file, which has the stem and extension but no time in its name, and the new backup.
  EXPECT_EQ(names.size(), 2u);
}

// Two rotations within one millisecond keep both files.
TEST_F(RotatingWriterTest, RotationsInTheSameMillisecondDoNotOverwrite) {
  auto w = RotatingFileWriter::Open(path_, {.max_size = 4, .clock = &clock_});
  ASSERT_TRUE(w);
  // The clock stands still, so both rotations ask for the same name; the second moves on by 1 ms
  // and sorts after the first.
  for (std::string line : {"aaaa\n", "bbbb\n", "cccc\n"}) ASSERT_TRUE((*w)->Write(line));
  auto names = Rotated(dir_.Path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(Slurp(dir_.Path() + "/" + names[0]), "aaaa\n");
  EXPECT_EQ(Slurp(dir_.Path() + "/" + names[1]), "bbbb\n");
}

}  // namespace
}  // namespace dovrik::platform
