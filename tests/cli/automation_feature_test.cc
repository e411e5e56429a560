// The automation feature in the real daemon: it starts with the daemon, logs the one service it
// misses (no importer in this build), and closes with it, saving its schedule cursors to the task
// store.
#include <gtest/gtest.h>
#include <signal.h>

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
#include "store/store.h"
#include "support/child_process.h"
#include "support/dovrik_process.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

// Bounds each wait in this file: for a healthy daemon, for work in the watched folder and for the
// exit.
constexpr auto kDaemonBound = std::chrono::seconds(60);

// Moves on by one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(AutomationFeature, StartsAndStopsWithTheDaemonFindingItsServices) {
  platform::ScopedTempDir home("dovrik-automation-e2e");
  config::Paths paths{.config = home.Path() + "/config",
                      .data = home.Path() + "/data",
                      .cache = home.Path() + "/cache",
                      .logs = home.Path() + "/data/logs"};
  ASSERT_TRUE(platform::MakeDirs(paths.config));
  // Doubled braces are fmt escapes for single ones; only the port is filled in. The schedule has
  // the id "night", the key looked for in the store at the end.
  ASSERT_TRUE(platform::WriteFileAtomic(paths.SettingsFile(),
                                        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                       "connectivityCheckUrl": "http://127.0.0.1:1/probe"}},
                      "api": {{"port": {}}},
                      "automation": {{"schedules": [{{"id": "night", "name": "night",
                        "enabled": true, "type": "daily", "time": "03:00",
                        "action": "stopQueue", "queueId": "main"}}]}}}})",
                                                    testsupport::FreeLoopbackPort()),
                                        0600));
  testsupport::DovrikProcess d(testsupport::DovrikExe(), home.Path(), {"daemon"});
  ASSERT_TRUE(d.Started());
  // Reads the file anew on each call, so a later call sees later lines. A log that does not exist
  // yet gives an empty string.
  auto log = [&] {
    std::ifstream in(paths.logs + "/dovrik.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // Waits for both the info file and a healthy answer, so that SIGTERM reaches a daemon that has
  // finished starting.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto info = config::ReadDaemonInfo(paths);
        return info && daemon::CheckHealth(info->port);
      },
      kDaemonBound))
      << d.Err() << log();

  d.Signal(SIGTERM);
  auto code = d.WaitFor(kDaemonBound);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << d.Err();
  // Taken after the exit, so the counts below cover start, run and shutdown.
  std::string text = log();
  // The importer, set up before automation, gives watched folders their link parser.
  EXPECT_EQ(Count(text, "service not available"), 0u) << text;
  EXPECT_EQ(Count(text, "the convert post action is unavailable"), 0u) << text;

  // Closing saved the cursor of the one schedule.
  auto db = store::Store::Open(core::Context::Background(), paths.DatabaseFile(), {});
  // The daemon has exited by now, so the test does not share the database with it.
  ASSERT_TRUE(db) << db.error().Message();
  auto cursor = (*db)->Values().GetKV(core::Context::Background(), "automation.schedules.cursor");
  // Two checks in one: the read succeeded, and the key has a value.
  ASSERT_TRUE(cursor && *cursor) << text;
  // The store hands back bytes, which are turned into a string for the parser. Text that is not
  // JSON throws here and fails the test.
  core::Json saved = core::Json::parse(std::string((*cursor)->begin(), (*cursor)->end()));
  // Only the key is checked, so the form of the cursor itself may change without touching this
  // test.
  EXPECT_TRUE(saved.contains("night")) << saved.dump();
}

using testsupport::CallDaemon;
using Answer = testsupport::DaemonAnswer;

// One daemon serves three checks in turn: an excluding rule, an allowed command and a watched
// folder. The refused download adds no task, which is why the task count can later be compared
// with the three links of the list alone.
TEST(AutomationFeature, RulesCommandsAndAWatchedFolderInTheDaemon) {
  platform::ScopedTempDir home("dovrik-automation-e2e");
  config::Paths paths{.config = home.Path() + "/config",
                      .data = home.Path() + "/data",
                      .cache = home.Path() + "/cache",
                      .logs = home.Path() + "/data/logs"};
  const std::string watched = home.Path() + "/watched";
  ASSERT_TRUE(platform::MakeDirs(paths.config));
  ASSERT_TRUE(platform::MakeDirs(watched));
  // After formatting, the last command argument is {file} in single braces, the placeholder for a
  // file. The shell takes the "sh" before it as $0, so the file becomes $1 and cat prints it. With
  // autoStart off, the added tasks are not meant to start downloading.
  ASSERT_TRUE(platform::WriteFileAtomic(paths.SettingsFile(),
                                        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                       "connectivityCheckUrl": "http://127.0.0.1:1/probe"}},
                      "api": {{"port": {}}},
                      "downloads": {{"autoStart": false}},
                      "organize": {{"rules": [{{"id": "ex", "name": "No programs", "enabled": true,
                        "match": {{"extensions": ["exe"]}}, "actions": {{"exclude": true}},
                        "stopProcessing": false}}]}},
                      "automation": {{"allowedCommands": [{{"id": "show", "name": "show",
                          "path": "/bin/sh", "args": ["-c", "cat \"$1\"", "sh", "{{file}}"],
                          "timeoutSec": 0}}],
                        "folderWatch": [{{"id": "drop", "path": "{}", "enabled": true}}]}}}})",
                                                    testsupport::FreeLoopbackPort(), watched),
                                        0600));
  testsupport::DovrikProcess d(testsupport::DovrikExe(), home.Path(), {"daemon"});
  ASSERT_TRUE(d.Started());
  int port = 0;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto info = config::ReadDaemonInfo(paths);
        if (!info || !daemon::CheckHealth(info->port)) return false;
        port = info->port;
        return true;
      },
      kDaemonBound))
      << d.Err();

  // The name setup.exe matches the rule's extension list. The request is refused with the rule's
  // name in the message, not its id.
  Answer excluded =
      CallDaemon(paths, port, "POST", "/api/v1/tasks", R"({"url": "http://127.0.0.1:1/setup.exe"})");
  EXPECT_EQ(excluded.status, 403) << excluded.body;
  EXPECT_EQ(core::Json::parse(excluded.body)["message"], "forbidden: excluded by rule No programs");

  Answer test = CallDaemon(paths, port, "POST", "/api/v1/automation/commands/show/test");
  EXPECT_EQ(test.status, 200) << test.body;
  // The command only prints the file it is given, so this text is the content of the file that the
  // test route passed to it.
  EXPECT_EQ(core::Json::parse(test.body)["output"], "Dovrik command test\n");

  // An answer other than 200 counts as no tasks, so the polling below simply tries again.
  auto tasks = [&] {
    Answer a = CallDaemon(paths, port, "GET", "/api/v1/tasks?limit=100");
    return a.status == 200 ? core::Json::parse(a.body)["tasks"] : core::Json::array();
  };
  const std::string list =
      "http://127.0.0.1:1/r/a.bin\nhttp://127.0.0.1:1/r/b.bin\nhttp://127.0.0.1:1/r/c.bin\n";
  ASSERT_TRUE(platform::WriteFileAtomic(watched + "/release.txt", list, 0644));
  // One task for each line of the list.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tasks().size() == 3; }, kDaemonBound)) << d.Err();
  Answer groups = CallDaemon(paths, port, "GET", "/api/v1/groups");
  core::Json g = core::Json::parse(groups.body);
  // An assertion, because the lines below index the first group. Its name is the list's file name
  // without the extension.
  ASSERT_EQ(g.size(), 1u) << groups.body;
  EXPECT_EQ(g[0]["name"], "release");
  for (const core::Json& t : tasks()) {
    EXPECT_EQ(t["source"], "watch");
    EXPECT_EQ(t["groupId"], g[0]["id"]);
  }

  // The same list again adds nothing; a file without links goes to failed/ with its report.
  ASSERT_TRUE(platform::WriteFileAtomic(watched + "/release-copy.txt", list, 0644));
  // Written after the copy, with a name that sorts after it. The report of this file is what the
  // test waits for, since a list of known links makes no new task to wait on.
  ASSERT_TRUE(platform::WriteFileAtomic(watched + "/zz-empty.txt", "nothing here\n", 0644));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return std::filesystem::exists(watched + "/failed/zz-empty.txt.error.txt"); },
      kDaemonBound));
  // The copy has another file name but the same links, so it is the links that decide what is
  // already known.
  EXPECT_EQ(tasks().size(), 3u);
  // A list that adds nothing stays where it is and is not moved to failed/.
  EXPECT_TRUE(std::filesystem::exists(watched + "/release-copy.txt"));

  d.Signal(SIGTERM);
  auto code = d.WaitFor(kDaemonBound);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << d.Err();
}

}  // namespace
}  // namespace dovrik
