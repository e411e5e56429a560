/*
 * Checks the level parser and the built logger against real files in a temporary folder. An
 * ordinary stdio file takes the terminal's place, so both outputs can be read back as text and
 * compared. The fixture only names the log folder; the logger or the test itself creates it, and
 * one test puts a plain file in the way.
 */
#include "daemon/daemon_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::daemon {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The rows cover the empty text, mixed case, outer white space and both spellings of warn; the
// rejects must also be quoted back unchanged in the message.
TEST(ParseLogLevel, AcceptsTheFourLevelsInAnyCase) {
  struct Row {
    std::string text;
    core::Level want;
  } rows[] = {{"", core::Level::kInfo},        {"info", core::Level::kInfo},
              {"DEBUG", core::Level::kDebug},  {" Warning ", core::Level::kWarn},
              {"warn", core::Level::kWarn},    {"Error", core::Level::kError}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = ParseLogLevel(row.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, row.want);
  }
  // "warn ing" fails although " Warning " passes: white space is dropped around the word, not
  // inside it.
  for (std::string bad : {"verbose", "trace", "warn ing"}) {
    auto got = ParseLogLevel(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(),
              "invalid log level \"" + bad + "\" (debug, info, warn or error)");
  }
}

class DaemonLoggerTest : public ::testing::Test {
 protected:
  platform::ScopedTempDir dir_{"dovrik-daemon-log"};
  // Built from dir_, so it must stay declared after it.
  std::string logs_ = dir_.Path() + "/logs";
};

// Both outputs get every record at or above the shared level, with secrets redacted; a change of
// the level applies to the next record.
TEST_F(DaemonLoggerTest, FileAndTerminalFollowTheLevelAndNeverShowSecrets) {
  auto level = std::make_shared<LevelVar>(core::Level::kInfo);
  const std::string term_path = dir_.Path() + "/terminal";
  std::FILE* term = std::fopen(term_path.c_str(), "w");
  ASSERT_NE(term, nullptr);
  auto logger = NewDaemonLogger(logs_, level, term);
  ASSERT_TRUE(logger) << logger.error().Message();
  // Planted twice below, inside a URL's query and as the value of an attribute of its own, since
  // each place needs its own redaction.
  const std::string secret = "s3cr3t-planted-token";
  logger->logger.Debug("hidden at info");
  logger->logger.Info("fetch", {core::Attr("url", "https://example.com/f?token=" + secret),
                                core::Attr("token", secret)});
  // The logger already built shares this atomic, so the store reaches it without a rebuild.
  level->store(core::Level::kDebug);
  logger->logger.Debug("shown at debug");
  // Both outputs are closed before they are read; text still in the stdio buffer would otherwise
  // be absent from the terminal file.
  ASSERT_TRUE(logger->file->Close());
  std::fclose(term);

  const std::string file = ReadAll(logs_ + "/dovrik.log");
  const std::string text = ReadAll(term_path);
  for (const std::string* out : {&file, &text}) {
    EXPECT_EQ(out->find(secret), std::string::npos) << *out;
    EXPECT_EQ(out->find("hidden at info"), std::string::npos) << *out;
    EXPECT_NE(out->find("shown at debug"), std::string::npos) << *out;
    // The host must survive, so dropping the whole URL or record would not pass as redaction.
    EXPECT_NE(out->find("example.com"), std::string::npos) << *out;
  }
  // The file holds one JSON object per line with the upper-case level names.
  std::istringstream lines(file);
  std::string line;
  std::vector<std::string> levels;
  while (std::getline(lines, line)) {
    auto doc = core::ParseJson(line);
    ASSERT_TRUE(doc) << line;
    levels.push_back((*doc)["level"].get<std::string>());
    EXPECT_FALSE(doc->contains("source")) << line;
  }
  // Three records were sent and the first was filtered, which leaves two.
  EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "DEBUG"}));
  EXPECT_NE(text.find("level=INFO msg=fetch"), std::string::npos) << text;
}

TEST_F(DaemonLoggerTest, NarrowsAnOpenLogFileAndRefusesAMissingFolder) {
  ASSERT_TRUE(fs::create_directories(logs_));
  { std::ofstream(logs_ + "/dovrik.log") << "old\n"; }
  // 0644 lets group and others read, which is what makes the logger narrow the file to 0600.
  fs::permissions(logs_ + "/dovrik.log", fs::perms(0644));
  auto level = std::make_shared<LevelVar>(core::Level::kInfo);
  auto logger = NewDaemonLogger(logs_, level, nullptr);
  ASSERT_TRUE(logger) << logger.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((logs_ + "/dovrik.log").c_str(), &st), 0);
  // st_mode also carries the file type; the mask keeps the permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  logger->logger.Info("appended");
  // The old line still comes first, so the file was opened for appending and not truncated.
  EXPECT_TRUE(ReadAll(logs_ + "/dovrik.log").starts_with("old\n"));

  auto none = NewDaemonLogger("", level, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no log directory");
  { std::ofstream(dir_.Path() + "/plain") << "x"; }
  // A path below a plain file cannot be created whatever the user's rights, so this also fails
  // when the tests run as root.
  auto blocked = NewDaemonLogger(dir_.Path() + "/plain/logs", level, nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("create the log directory: "))
      << blocked.error().Message();
}

}  // namespace
}  // namespace dovrik::daemon
