// `dovrik handle` as the desktop runs it: the real executable in a home of its own, starting its
// daemon itself, with a recording xdg-open first on PATH that decides whether the user interface
// opens (exit status 0) or not (1).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/instance.h"
#include "config/paths.h"
#include "core/json.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/torrent/torrent_testing.h"
#include "support/child_process.h"
#include "support/dovrik_process.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::DovrikProcess;

constexpr auto kCommandBound = std::chrono::seconds(120);

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HandleCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto paths = config::ResolvePathsFrom(
        [&](const std::string& name) { return name == "DOVRIK_HOME" ? home_.Path() : ""; }, "");
    ASSERT_TRUE(paths);
    paths_ = *paths;
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    ASSERT_TRUE(platform::MakeDirs(home_.Path("bin")));
    ASSERT_TRUE(platform::WriteFileAtomic(
        paths_.SettingsFile(),
        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                                     "connectivityCheckUrl": "http://127.0.0.1:1/probe"}},
                        "downloads": {{"duplicatePolicy": "skip", "defaultDir": "{}"}},
                        "torrent": {{"dht": false, "seedRatio": 0}},
                        "api": {{"port": {}}}}})",
                    home_.Path("downloads"), testsupport::FreeLoopbackPort()),
        0600));
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    ::setenv("PATH", (home_.Path("bin") + ":" + old_path_).c_str(), 1);
    SetOpener(1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (auto info = config::ReadDaemonInfo(paths_); info && config::ProcessAlive(info->pid)) {
      ::kill(static_cast<pid_t>(info->pid), SIGTERM);
      testsupport::WaitUntil([&] { return !config::ProcessAlive(info->pid); },
                             std::chrono::seconds(30));
    }
  }

  // The xdg-open stand-in: records its arguments, then exits with status.
  void SetOpener(int status) {
    const std::string path = home_.Path("bin/xdg-open");
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '"
                                         << home_.Path("opened") << "'\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> Opened() const { return Lines(home_.Path("opened")); }
  // A desktop application stand-in, registered: records its arguments and exits 0 (opened).
  void RegisterDesktop() {
    const std::string desktop = home_.Path("bin/dovrik-desktop");
    std::ofstream(desktop) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << home_.Path("shown")
                           << "'\nexit 0\n";
    ::chmod(desktop.c_str(), 0755);
    ASSERT_TRUE(platform::WriteFileAtomic(paths_.config + "/desktop.json",
                                          core::Json{{"executable", desktop}}.dump(), 0600));
  }
  std::vector<std::string> Shown() const { return Lines(home_.Path("shown")); }

  Ran Run(std::vector<std::string> args) {
    DovrikProcess p(testsupport::DovrikExe(), home_.Path(), std::move(args));
    auto code = p.WaitFor(kCommandBound);
    return {code.value_or(-1), p.Out(), p.Err()};
  }
  Ran Handle(const std::string& arg) { return Run({"handle", "--", arg}); }

  // The daemon's tasks, oldest first.
  core::Json Tasks() {
    Ran ls = Run({"--json", "ls"});
    EXPECT_EQ(ls.code, 0) << ls.err;
    auto doc = core::ParseJson(ls.out);
    EXPECT_TRUE(doc) << ls.out;
    if (!doc) return core::Json::array();
    core::Json tasks = doc->is_array() ? *doc : (*doc)["tasks"];
    std::vector<core::Json> sorted(tasks.begin(), tasks.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const core::Json& a, const core::Json& b) {
      return a["createdAt"].get<std::string>() < b["createdAt"].get<std::string>();
    });
    return core::Json(sorted);
  }

  // Whether the running daemon serves a web interface (a build with one).
  bool WebUI() const {
    auto info = config::ReadDaemonInfo(paths_);
    if (!info) return false;
    auto health = testsupport::CallDaemon(paths_, info->port, "GET", "/api/v1/health");
    auto doc = core::ParseJson(health.body);
    return doc && doc->is_object() && doc->value("webUI", false);
  }

  bool DaemonStarted() const { return std::filesystem::exists(paths_.data + "/daemon.json"); }

  std::string File(const std::string& name, const std::string& content) {
    std::ofstream(home_.Path(name), std::ios::binary) << content;
    return home_.Path(name);
  }

  platform::ScopedTempDir home_{"dovrik-handle-e2e"};
  config::Paths paths_;
  std::string old_path_;
};

// A dovrik link opens the add view of the web interface with a launch code; when the interface
// cannot be shown (the browser fails to start, or the build has none) the link is added paused,
// unless a registered desktop application opens its add dialog.
TEST_F(HandleCommand, DovrikLinkOpensTheAddDialogOrIsAddedPaused) {
  const std::string link =
      "dovrik://add?url=http%3A%2F%2F127.0.0.1%3A1%2Freport.bin&name=Quarterly%20report.pdf";
  SetOpener(0);
  Ran fallback = Handle(link);
  ASSERT_EQ(fallback.code, 0) << fallback.err;
  const bool web_ui = WebUI();
  if (web_ui) {
    ASSERT_EQ(Opened().size(), 1u);
    EXPECT_TRUE(std::regex_match(
        Opened()[0], std::regex("http://[0-9a-f]{16}\\.localhost:[0-9]+/#code=[0-9a-f]{64}&"
                                "view=add&url=http%3A%2F%2F127\\.0\\.0\\.1%3A1%2Freport\\.bin&"
                                "name=Quarterly(%20|\\+)report\\.pdf")))
        << Opened()[0];
    EXPECT_TRUE(Tasks().empty()) << "the add dialog adds";
    SetOpener(1);
    fallback = Handle(link);
    ASSERT_EQ(fallback.code, 0) << fallback.err;
  } else {
    EXPECT_TRUE(Opened().empty()) << "the page without an interface is not opened";
  }
  core::Json tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  // Added paused where nobody sees it: the command says so, and where to find it.
  const std::string id = tasks[0]["id"];
  EXPECT_EQ(fallback.out, "");
  EXPECT_THAT(fallback.err,
              MatchesRegex("Added " + id + "  Quarterly report\\.pdf  \\(paused\\): the Dovrik "
                           "window could not be opened \\((.|\n)*\\)\\.\n"
                           "Start it with \"dovrik start " + id + "\", see it with \"dovrik info " +
                           id + "\", or:\n"
                           "Open http://[0-9a-f]{16}\\.localhost:[0-9]+/(#code=[0-9a-f]{64}&"
                           "view=task&id=" +
                           id + ")? in a browser on this computer (.|\n)*\n"
                           "To reach it from another device, turn remote access on "
                           "\\(api\\.remote\\.enabled\\)\\.\n"))
      << fallback.err;
  EXPECT_EQ(tasks[0]["name"], "Quarterly report.pdf");
  EXPECT_EQ(tasks[0]["url"], "http://127.0.0.1:1/report.bin");
  EXPECT_EQ(tasks[0]["status"], "paused");
  EXPECT_EQ(tasks[0]["source"], "shell");

  // The desktop application's add dialog opens: it takes over and nothing is added.
  RegisterDesktop();
  Ran dialog = Handle("http://127.0.0.1:1/other.bin");
  ASSERT_EQ(dialog.code, 0) << dialog.err;
  EXPECT_EQ(dialog.out + dialog.err, "");
  ASSERT_EQ(Shown().size(), 1u);
  EXPECT_EQ(Shown()[0], "--show --add-url http://127.0.0.1:1/other.bin");
  EXPECT_EQ(Tasks().size(), 1u);

  Ran show = Handle("dovrik://SHOW?");
  ASSERT_EQ(show.code, 0) << show.err;
  ASSERT_EQ(Shown().size(), 2u);
  EXPECT_EQ(Shown()[1], "--show");

  // Without the desktop application the web interface shows, or the command says why not.
  std::filesystem::remove(paths_.config + "/desktop.json");
  const size_t opened_before = Opened().size();
  SetOpener(0);
  Ran web = Handle("dovrik://show");
  if (web_ui) {
    ASSERT_EQ(web.code, 0) << web.err;
    ASSERT_EQ(Opened().size(), opened_before + 1);
    EXPECT_TRUE(std::regex_match(Opened().back(),
                                 std::regex("http://[0-9a-f]{16}\\.localhost:[0-9]+/"
                                            "#code=[0-9a-f]{64}")))
        << Opened().back();
    SetOpener(1);
  } else {
    EXPECT_EQ(web.code, 1);
    EXPECT_THAT(web.err, HasSubstr("has no web interface: its API answers at http://127.0.0.1:"));
    EXPECT_TRUE(Opened().empty());
  }

  // A daemon that refuses the link (here: already in the list) fails the command.
  Ran again = Handle(link);
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr("duplicate"));
  EXPECT_EQ(Tasks().size(), 1u);
}

TEST_F(HandleCommand, TorrentAndMetalinkFilesBecomeTasks) {
  const std::string torrent = File("ubuntu.torrent", torrent::testing::MakeTorrent({}));
  const std::string meta4 = File("set.meta4", R"(<?xml version="1.0" encoding="UTF-8"?>
<metalink xmlns="urn:ietf:params:xml:ns:metalink">
  <file name="disk.img">
    <size>1024</size>
    <url>http://127.0.0.1:1/disk.img</url>
  </file>
</metalink>
)");
  RegisterDesktop();
  Ran added = Handle(torrent);
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out + added.err, "");
  Ran meta = Handle("file://" + meta4);
  ASSERT_EQ(meta.code, 0) << meta.err;
  core::Json tasks = Tasks();
  ASSERT_EQ(tasks.size(), 2u) << tasks.dump();
  EXPECT_EQ(tasks[0]["kind"], "torrent");
  EXPECT_EQ(tasks[0]["source"], "shell");
  EXPECT_EQ(tasks[0]["status"], "paused");
  // The metainfo gives the task its name, size and files, and it waits for confirmation.
  EXPECT_EQ(tasks[0]["name"], "t");
  EXPECT_EQ(tasks[0]["size"], 40);
  EXPECT_EQ(tasks[0]["tags"], core::Json::array({"confirm"}));
  ASSERT_TRUE(tasks[0].contains("torrent")) << tasks[0].dump();
  EXPECT_EQ(tasks[0]["torrent"]["files"].size(), 1u);
  EXPECT_EQ(tasks[0]["torrent"]["files"][0]["path"], "t/a.bin");
  // The daemon plans the document: a task per file, from the document's own sources.
  EXPECT_EQ(tasks[1]["name"], "disk.img");
  EXPECT_EQ(tasks[1]["url"], "http://127.0.0.1:1/disk.img");
  EXPECT_EQ(tasks[1]["source"], "shell");
  EXPECT_EQ(tasks[1]["status"], "paused");
  // With the add dialog on, the torrent's confirmation opens; the window after the document.
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         "--show --open-task " + tasks[0]["id"].get<std::string>() + " --confirm",
                         "--show"}));

  Ran missing = Handle(home_.Path("gone.torrent"));
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "dovrik: not found: " + home_.Path("gone.torrent") + " does not exist\n");

  // Regular and small enough at the check, too large when read.
  const std::string big = home_.Path("big.torrent");
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 16777217);
  Ran too_big = Handle(big);
  EXPECT_EQ(too_big.code, 2);
  EXPECT_THAT(too_big.err, HasSubstr("dovrik: cannot open \"" + big +
                                     "\": file: big.torrent cannot be read: " + big +
                                     " is larger than 16777216 bytes\n"));
  EXPECT_EQ(Tasks().size(), 2u);
}

TEST_F(HandleCommand, LinkListsAddTheirLinksAndSkipDuplicates) {
  const std::string first = File("first.txt",
                                 "http://127.0.0.1:1/one.bin\n"
                                 "# a comment\n"
                                 "http://127.0.0.1:1/two.bin\n"
                                 "  dir=sub\n");
  Ran added = Handle(first);
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out + added.err, "");
  core::Json tasks = Tasks();
  ASSERT_EQ(tasks.size(), 2u) << tasks.dump();
  for (const auto& task : tasks) {
    EXPECT_EQ(task["source"], "import");
    EXPECT_EQ(task["status"], "paused");
  }
  EXPECT_EQ(tasks[0]["url"], "http://127.0.0.1:1/one.bin");
  EXPECT_EQ(tasks[1]["dir"], home_.Path("downloads/sub"));

  // Only duplicates: nothing added, and no failure either.
  Ran again = Handle(first);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out + again.err, "");
  const std::string second =
      File("second.txt", "http://127.0.0.1:1/two.bin\nhttp://127.0.0.1:1/three.bin\n");
  Ran mixed = Handle(second);
  EXPECT_EQ(mixed.code, 0) << mixed.err;
  EXPECT_EQ(Tasks().size(), 3u);

  const std::string nothing = File("nothing.txt", "no links in here\n");
  Ran empty = Handle(nothing);
  EXPECT_EQ(empty.code, 2);
  EXPECT_THAT(empty.err, ::testing::StartsWith("dovrik: cannot open \"" + nothing +
                                               "\": file: no link found in nothing.txt\n"));
  EXPECT_EQ(Tasks().size(), 3u);
}

TEST_F(HandleCommand, RefusalsComeBeforeAnyDaemon) {
  std::filesystem::create_directories(home_.Path("x.torrent"));
  struct Row {
    const char* name;
    std::string arg;
    std::string error;
  } rows[] = {
      {"password", "https://alice:hunter2@example.com/a.iso",
       "dovrik: cannot open \"https://alice:***@example.com/a.iso\": url: credentials in links "
       "are not accepted\n"},
      {"folder", home_.Path("x.torrent"),
       "dovrik: cannot open \"" + home_.Path("x.torrent") +
           "\": file: x.torrent is not a regular file\n"},
      {"dovrik link", "dovrik://add:99?url=x",
       "dovrik: cannot open \"dovrik://add:99?url=x\": arg: invalid dovrik link: use "
       "dovrik://add?url=\u2026 or dovrik://show\n"},
      {"scheme", "sftp://example.com/a",
       "dovrik: cannot open \"sftp://example.com/a\": url: url: scheme \"sftp\" is not "
       "allowed\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Ran r = Handle(row.arg);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith(row.error));
    EXPECT_THAT(r.err, HasSubstr("Run 'dovrik handle --help' for usage."));
    EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
  }
  Ran none = Run({"handle"});
  EXPECT_EQ(none.code, 2);
  EXPECT_THAT(none.err, HasSubstr("dovrik handle expects 1 argument(s), got 0"));
  EXPECT_FALSE(DaemonStarted());
  EXPECT_TRUE(Opened().empty());
  // Hidden from the command list.
  Ran help = Run({"--help"});
  EXPECT_THAT(help.out, Not(HasSubstr("handle")));
}

}  // namespace
}  // namespace dovrik
