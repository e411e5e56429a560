/*
 * Tests loading and rotating the API token against real files in a temporary home. Put writes a
 * chosen token file, LoadOrCreateToken or RotateToken runs on it, and the test then checks the
 * returned token, the file's bytes and its permission bits. Failures are provoked by placing a
 * folder where the token file belongs.
 */
#include "config/token.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/file_testing.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::config {
namespace {

// Stricter than ValidToken, which also takes upper case: newly made tokens are lower case.
bool LowerHex(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class TokenTest : public ::testing::Test {
 protected:
  // A failed write ends only this helper, not the test that called it, though the test is still
  // marked as failed.
  void Put(const std::string& content, mode_t mode = 0600) {
    ASSERT_TRUE(platform::WriteFileAtomic(paths_.TokenFile(), content, mode));
  }
  platform::ScopedTempDir tmp_;
  Paths paths_{tmp_.Path("home/config"), tmp_.Path("home/data"), tmp_.Path("home/cache"),
               tmp_.Path("home/data/logs")};
};

TEST_F(TokenTest, CreatedOnFirstLoadOwnerOnly) {
  auto token = LoadOrCreateToken(paths_);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_TRUE(LowerHex(*token));
  // The line feed belongs to the file only; the returned token has none.
  EXPECT_EQ(platform::testing::ReadFileText(paths_.TokenFile()), *token + "\n");
  EXPECT_EQ(*platform::FileMode(paths_.TokenFile()), 0600u);
  EXPECT_EQ(*platform::FileMode(paths_.config), 0700u);
  EXPECT_EQ(LoadOrCreateToken(paths_), *token) << "a second load keeps the token";
}

TEST_F(TokenTest, ValidFilesAreKeptInvalidOnesReplaced) {
  const std::string valid(64, 'a');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  struct Row {
    const char* name;
    std::string content;
    // The sizes sit right at the limits: 63 characters is one short of a token, and 4097 bytes is
    // one above 4 KiB.
    std::string want;  // empty: replaced by a new token
  } rows[] = {
      {"crlf", valid + "\r\n", valid},
      {"surrounding blanks", "  " + valid + " \n", valid},
      {"upper case kept", upper, upper},
      {"63 characters", std::string(63, 'a'), ""},
      {"one non-hex character", std::string(63, 'a') + "g", ""},
      {"empty", "", ""},
      {"above 4 KiB", std::string(4097, 'a'), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Put(row.content);
    auto token = LoadOrCreateToken(paths_);
    ASSERT_TRUE(token) << token.error().Message();
    if (row.want.empty()) {
      EXPECT_TRUE(LowerHex(*token));
      EXPECT_EQ(platform::testing::ReadFileText(paths_.TokenFile()), *token + "\n");
    } else {
      EXPECT_EQ(*token, row.want);
      // Trimming affects only the returned token, so the file keeps its line end or blanks byte
      // for byte.
      EXPECT_EQ(platform::testing::ReadFileText(paths_.TokenFile()), row.content)
          << "not rewritten";
    }
  }
}

TEST_F(TokenTest, WideBitsAreNarrowedAndUnreadableFilesFail) {
  // 0644 also lets group and others read: masking out 0600 leaves 0044, which is not zero, so the
  // bits are reset.
  Put(std::string(64, 'b') + "\n", 0644);
  ASSERT_TRUE(LoadOrCreateToken(paths_));
  EXPECT_EQ(*platform::FileMode(paths_.TokenFile()), 0600u);

  // A folder in the token's place cannot be read: an error, and nothing is written.
  std::filesystem::remove(paths_.TokenFile());
  std::filesystem::create_directories(paths_.TokenFile());
  auto r = LoadOrCreateToken(paths_);
  ASSERT_FALSE(r);
  // Searching backwards from position 0 tests for a prefix, which leaves the system's own error
  // text open.
  EXPECT_EQ(r.error().Message().rfind("config: read API token: read " + paths_.TokenFile(), 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(paths_.TokenFile()));
}

TEST_F(TokenTest, RotateReplacesAndReturnsDistinctTokens) {
  auto first = RotateToken(paths_);
  auto second = RotateToken(paths_);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(platform::testing::ReadFileText(paths_.TokenFile()), *second + "\n");
  EXPECT_TRUE(ValidToken(*second));

  std::filesystem::remove(paths_.TokenFile());
  // A file cannot be renamed over a folder, so the write fails at its last step, as the expected
  // message shows.
  std::filesystem::create_directories(paths_.TokenFile() + "/x");
  auto r = RotateToken(paths_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("config: write API token: rename " + paths_.TokenFile(), 0), 0u)
      << r.error().Message();
}

}  // namespace
}  // namespace dovrik::config
