/*
 * Runs the locator against small folder trees in a temporary directory, with fake tools that
 * differ in place and mode. The fixture saves PATH and the working folder, which the tests change
 * for the whole process, and puts them back afterwards. ExpectMissing holds what the refusals
 * share: the kind, the message and an empty op.
 */
#include "platform/tool_locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/env.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::platform {
namespace {

namespace fs = std::filesystem;

void MakeFile(const std::string& path, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // chmod, which sets the mode whatever the umask.
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

// PATH and the working folder as the test found them.
class ToolLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = platform::Getenv("PATH");
    cwd_ = fs::current_path();
    ASSERT_FALSE(tmp_.Path().empty());
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    // TearDown runs before tmp_ is destroyed, so the process has left the temporary folder by
    // then.
    fs::current_path(cwd_);
  }
  std::string Dir(const std::string& name) { return tmp_.Path(name); }

  platform::ScopedTempDir tmp_;

 private:
  std::string path_;
  fs::path cwd_;
};

void ExpectMissing(const core::Result<std::string>& got, const std::string& message) {
  // A failed ASSERT ends only this helper; the calling test goes on.
  ASSERT_FALSE(got.has_value()) << *got;
  auto task_error = core::As<core::TaskError>(got.error());
  ASSERT_NE(task_error, nullptr);
  EXPECT_EQ(task_error->kind, core::ErrorKind::kToolMissing);
  EXPECT_EQ(task_error->message, message);
  EXPECT_EQ(task_error->op, "");
}

TEST_F(ToolLocatorTest, OwnFoldersFirstThenAbsolutePathEntries) {
  MakeFile(Dir("tools/ffmpeg"), 0755);
  MakeFile(Dir("bin/ffmpeg"), 0755);
  MakeFile(Dir("bin/yt-dlp"), 0755);
  MakeFile(Dir("bin/notexec"), 0644);
  MakeFile(Dir("tools/notexec"), 0644);
  fs::create_directories(Dir("tools/yt-dlp"));  // a folder of the tool's name is skipped
  ::setenv("PATH", ("/nonexistent:" + Dir("bin")).c_str(), 1);

  // The empty entry must be skipped. ffmpeg lies in both folders and tools wins, while yt-dlp
  // comes from bin through PATH.
  ToolLocator locator({"", Dir("tools")});
  EXPECT_EQ(locator.Path("ffmpeg").value(), Dir("tools/ffmpeg"));
  EXPECT_EQ(locator.Path("  ffmpeg \t").value(), Dir("tools/ffmpeg"));
  EXPECT_EQ(locator.Path("yt-dlp").value(), Dir("bin/yt-dlp"));
  EXPECT_EQ(ToolLocator({}).Path("ffmpeg").value(), Dir("bin/ffmpeg"));
  // No execute bit: not a tool, wherever it lies.
  ExpectMissing(locator.Path(" notexec "), "notexec was not found (install it or add it to PATH)");
}

TEST_F(ToolLocatorTest, ARelativePathEntryNeverFindsATool) {
  MakeFile(Dir("work/clamscan"), 0755);
  fs::current_path(Dir("work"));
  // clamscan lies in the current folder, so "." or an empty entry, as in ":", would find it if
  // relative entries were searched.
  for (const char* path : {".", "", ":", "./", "work/..", "/nonexistent:."}) {
    SCOPED_TRACE(path);
    ::setenv("PATH", path, 1);
    ExpectMissing(ToolLocator({}).Path("clamscan"),
                  "clamscan was not found (install it or add it to PATH)");
  }
}

TEST_F(ToolLocatorTest, InvalidNamesAreRefusedWithoutSearching) {
  int searches = 0;
  // This search would succeed, so a name that got past the check would fail both the error test
  // and the count.
  ToolLocator locator({Dir("tools")}, [&](std::string_view) -> core::Result<std::string> {
    ++searches;
    return "/usr/bin/true";
  });
  // The length 7 keeps the NUL inside the name; a plain literal would stop at "ff".
  for (const std::string& name :
       std::vector<std::string>{"", "   ", ".", "..", "bin/ffmpeg", "..\\ffmpeg",
                                std::string("ff\0mpeg", 7), "/usr/bin/ffmpeg"}) {
    SCOPED_TRACE(name);
    ExpectMissing(locator.Path(name), "invalid tool name");
  }
  EXPECT_EQ(searches, 0);
}

TEST_F(ToolLocatorTest, SearchResultsAreMadeAbsoluteAndFailuresKeptAsCause) {
  // The relative result shows that Path itself makes it absolute.
  ToolLocator relative({}, [](std::string_view file) -> core::Result<std::string> {
    return "bin/" + std::string(file);
  });
  EXPECT_EQ(relative.Path("ffmpeg").value(), (fs::current_path() / "bin/ffmpeg").string());

  ::setenv("PATH", Dir("empty").c_str(), 1);
  auto missing = ToolLocator({}).Path("yt-dlp");
  ExpectMissing(missing, "yt-dlp was not found (install it or add it to PATH)");
  // This text leaves out the cause, which stays reachable through err.
  EXPECT_EQ(missing.error().Message(),
            "tool_missing: yt-dlp was not found (install it or add it to PATH)");
  EXPECT_EQ(core::As<core::TaskError>(missing.error())->err.Message(),
            "yt-dlp: executable file not found in PATH");
}

}  // namespace
}  // namespace dovrik::platform
