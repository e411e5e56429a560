// The media feature in the real daemon: its component routes, and the "ytdlp" capability asked
// afresh, so a yt-dlp that appears while the daemon runs is seen without a restart. The daemon runs
// with a search path holding only the test's stand-in tools.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/instance.h"
#include "config/paths.h"
#include "core/json.h"
#include "core/text.h"
#include "daemon/health.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/scoped_temp_dir.h"
#include "support/child_process.h"
#include "support/dovrik_process.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

using testsupport::DovrikProcess;
using testsupport::WaitUntil;

// A ceiling for each wait, not a sleep: it limits both the poll for a healthy daemon and the wait
// for its exit.
constexpr auto kMediaBound = std::chrono::seconds(60);

// Sets PATH for the daemon started meanwhile and puts the old one back.
class ScopedPath {
 public:
  // A child process takes over the environment as it stands at its start, so the object has to
  // live across the daemon's construction and no longer.
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class MediaFeature : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same four folders are used by the test to find the settings, the token and the daemon's
    // info file, so they must match what the daemon derives from the home folder it is given.
    paths_ = {.config = home_.Path() + "/config",
              .data = home_.Path() + "/data",
              .cache = home_.Path() + "/cache",
              .logs = home_.Path() + "/data/logs"};
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    ASSERT_TRUE(platform::MakeDirs(bin_));
    // Must be written before the daemon starts. The probe address stays on loopback, and since
    // this test adds no download, nothing here depends on the probe being answered. The doubled
    // braces are fmt escapes for single ones in the JSON.
    ASSERT_TRUE(platform::WriteFileAtomic(
        paths_.SettingsFile(),
        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                         "connectivityCheckUrl": "http://127.0.0.1:1/probe"}},
                        "api": {{"port": {}}}}})",
                    testsupport::FreeLoopbackPort()),
        0600));
  }
  // GET path with the daemon's token, through curl; the body, or "" on failure.
  std::string Get(int port, const std::string& path) {
    // Read afresh at each call. The fixture writes no token itself, so call this only once the
    // daemon is up.
    std::ifstream in(paths_.TokenFile());
    std::stringstream token;
    token << in.rdbuf();
    platform::LimitedBuffer out(1 << 20);
    // With -f curl exits non-zero on a status of 400 or above, so an HTTP error gives "" just as a
    // refused connection does.
    auto exit = platform::RunProcess(
        core::Context::Background(),
        {.argv = {"/usr/bin/curl", "-sf", "-H",
                  "Authorization: Bearer " + std::string(core::TrimSpace(token.str())),
                  fmt::format("http://127.0.0.1:{}{}", port, path)},
         .out = &out});
    return exit && exit->exit_code == 0 ? out.String() : std::string();
  }

  platform::ScopedTempDir home_{"dovrik-media-e2e"};
  config::Paths paths_;
  // Built from home_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::string bin_ = home_.Path() + "/bin";
};

TEST_F(MediaFeature, ListsTheToolsAndSeesANewYtDlpWithoutARestart) {
  std::unique_ptr<DovrikProcess> d;
  {
    // bin_ is still empty here, so the daemon starts with no tool to find. The inner block ends
    // right after the start, which gives the test process its own PATH back while the daemon keeps
    // the narrow one.
    ScopedPath path(bin_);
    d = std::make_unique<DovrikProcess>(testsupport::DovrikExe(), home_.Path(),
                                        std::vector<std::string>{"daemon"});
  }
  ASSERT_TRUE(d->Started());
  std::optional<config::DaemonInfo> info;
  // The info file alone isn't enough, the port in it must also answer the health check. info is
  // set only when both hold, so it can be dereferenced after this assertion.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto read = config::ReadDaemonInfo(paths_);
        if (!read || !daemon::CheckHealth(read->port)) return false;
        info = *read;
        return true;
      },
      kMediaBound))
      << d->Err();

  std::string list = Get(info->port, "/api/v1/components");
  // Get returns "" for a failed request, so this stops the test before that reaches the parser.
  ASSERT_FALSE(list.empty());
  core::Json tools = core::Json::parse(list);
  // Fatal, because the lines below index the first three entries, and their order is part of what
  // is checked.
  ASSERT_EQ(tools.size(), 3u) << list;
  EXPECT_EQ(tools[0]["name"], "yt-dlp");
  EXPECT_EQ(tools[1]["name"], "deno");
  EXPECT_EQ(tools[2]["name"], "ffmpeg");
  EXPECT_EQ(tools[0]["installed"], false) << list;

  core::Json before = core::Json::parse(Get(info->port, "/api/v1/info"));
  EXPECT_EQ(before["capabilities"]["ytdlp"], false) << before.dump();
  EXPECT_EQ(before["capabilities"]["ffmpeg"], false) << before.dump();

  // Mode 0755 makes the script executable. It ignores its arguments and prints one line, the
  // version expected from the component list below.
  ASSERT_TRUE(platform::WriteFileAtomic(bin_ + "/yt-dlp", "#!/bin/sh\necho 2025.11.20\n", 0755));
  // There is no polling here on purpose: the first request after the write must already report the
  // tool.
  core::Json after = core::Json::parse(Get(info->port, "/api/v1/info"));
  EXPECT_EQ(after["capabilities"]["ytdlp"], true) << after.dump();
  core::Json now = core::Json::parse(Get(info->port, "/api/v1/components"));
  EXPECT_EQ(now[0]["version"], "2025.11.20") << now.dump();
  EXPECT_EQ(now[0]["source"], "path");

  d->Signal(SIGTERM);
  auto code = d->WaitFor(kMediaBound);
  // An empty value means the daemon did not exit within the bound, so this has to hold before the
  // code is read.
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << d->Err();
}

}  // namespace
}  // namespace dovrik
