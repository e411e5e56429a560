// desktop.json as the desktop application leaves it, and whether that application runs.
#include "desktop/internal/desktop_info.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::desktop {
namespace {

// A process id that was just in use and is now free.
int64_t DeadPid() {
  // The child ends at once and waitpid reaps it. Until it is reaped, a zombie holds the pid and
  // could still pass for a live process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Each row puts one form of the file in place and checks both functions against it, so a false
// from DesktopRunning is tied to its cause: a read error, or a good read with no live pid.
TEST(DesktopInfo, OnlyAReadableRegistrationWithALivePidCountsAsRunning) {
  platform::ScopedTempDir tmp("dovrik-desktop-info");
  config::Paths paths{.config = tmp.Path("config")};
  const std::string file = paths.config + "/desktop.json";
  // The test's own pid is certain to be alive. The doubled braces are fmt's escape for single
  // ones.
  const std::string live = fmt::format(R"({{"executable":"/opt/app","pid":{},"x":1}})", ::getpid());
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file; "<dir>": a folder in its place
    bool running;
    std::string error;  // of ReadDesktopInfo; empty: read
  } rows[] = {
      {"missing", std::nullopt, false, "open " + file + ": no such file or directory"},
      {"empty", "", false, "invalid desktop.json: "},
      {"not JSON", "{", false, "invalid desktop.json: "},
      {"65,537 bytes", std::string(65'537, ' '), false, file + " is larger than 65536 bytes"},
      {"a folder", "<dir>", false, file + " is not a regular file"},
      {"wrong type", R"({"pid":"12"})", false, "invalid desktop.json: "},
      {"pid 0", R"({"executable":"/opt/app","pid":0})", false, ""},
      {"no pid", R"({"executable":"/opt/app"})", false, ""},
      {"dead pid", fmt::format(R"({{"pid":{}}})", DeadPid()), false, ""},
      {"live pid, unknown member ignored", live, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The folder row leaves a directory where the next row writes its file, so the whole folder is
    // cleared each time.
    std::filesystem::remove_all(paths.config);
    std::filesystem::create_directories(paths.config);
    if (row.content == "<dir>") {
      std::filesystem::create_directory(file);
    } else if (row.content) {
      ASSERT_TRUE(platform::WriteFileAtomic(file, *row.content, 0600));
    }
    EXPECT_EQ(DesktopRunning(paths), row.running);
    auto info = ReadDesktopInfo(paths);
    // Only the start is compared, because a cause follows the fixed part of the message.
    EXPECT_TRUE(core::ErrorText(info).starts_with(row.error)) << core::ErrorText(info);
    EXPECT_EQ(info.has_value(), row.error.empty());
  }
  // The last row's file is still in place here, so the live row has to stay last.
  auto info = ReadDesktopInfo(paths);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->executable, "/opt/app");
  EXPECT_EQ(info->pid, ::getpid());
}

}  // namespace
}  // namespace dovrik::desktop
