// The organize feature in the real daemon: a download added with POST /api/v1/tasks lands in its
// category, site and month folder under the name the template gives it, numbered across a restart,
// and a second copy of the same content is marked as a duplicate; a templated and a rule's name
// are settled before the payload is placed, which happens once, at the final name; a rule's template
// speaks the rules' own language unless the rule was saved marked for organize's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/testing/http_client_testing.h"
#include "config/instance.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "daemon/health.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "platform/zone.h"
#include "support/child_process.h"
#include "support/dovrik_process.h"
#include "support/real_servers.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

constexpr auto kBound = std::chrono::seconds(60);

std::string Text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Month() {
  core::CivilTime at = core::CivilOf(platform::LocalNow(core::SystemClock()));
  return fmt::format("{:04}-{:02}", at.year, at.month);
}

class OrganizedDaemon {
 public:
  explicit OrganizedDaemon(const config::Paths& paths) : paths_(paths) {}

  ::testing::AssertionResult Start(const std::string& home) {
    process_ = std::make_unique<testsupport::DovrikProcess>(testsupport::DovrikExe(), home,
                                                            std::vector<std::string>{"daemon"});
    if (!process_->Started()) return ::testing::AssertionFailure() << "not started";
    bool up = testsupport::WaitUntil(
        [&] {
          auto info = config::ReadDaemonInfo(paths_);
          if (!info || !daemon::CheckHealth(info->port)) return false;
          port_ = info->port;
          return true;
        },
        kBound);
    if (!up) return ::testing::AssertionFailure() << process_->Err();
    token_ = Text(paths_.TokenFile());
    token_.erase(token_.find_last_not_of(" \n") + 1);
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult Stop() {
    process_->Signal(SIGTERM);
    auto code = process_->WaitFor(kBound);
    if (!code || *code != 0) return ::testing::AssertionFailure() << process_->Err();
    return ::testing::AssertionSuccess();
  }

  api::FetchResult Call(std::string method, std::string path,
                        std::optional<std::string> body = {}) {
    return api::Fetch(
        {.method = std::move(method),
         .url = fmt::format("http://127.0.0.1:{}{}", port_, path),
         .headers = {"Authorization: Bearer " + token_, "Content-Type: application/json"},
         .body = std::move(body),
         .timeout = std::chrono::seconds(60)});
  }

  struct Added {
    core::Json added;     // the 201 answer
    core::Json finished;  // the record once completed
  };
  // Adds url and waits until the task completed.
  Added Download(const std::string& url) {
    api::FetchResult answer = Call("POST", "/api/v1/tasks", core::Json{{"url", url}}.dump());
    EXPECT_EQ(answer.status, 201) << answer.body;
    Added out{.added = core::Json::parse(answer.body, nullptr, false)};
    if (!out.added.is_object()) return out;
    const std::string id = out.added.value("id", "");
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          api::FetchResult got = Call("GET", "/api/v1/tasks/" + id);
          out.finished = core::Json::parse(got.body, nullptr, false);
          return out.finished.is_object() && out.finished.value("status", "") == "completed";
        },
        kBound))
        << out.finished.dump();
    return out;
  }

 private:
  config::Paths paths_;
  std::unique_ptr<testsupport::DovrikProcess> process_;
  int port_ = 0;
  std::string token_;
};

// A daemon's folders below home, and its settings: loopback only, downloads into dl, organize's
// section as given.
config::Paths DaemonHome(const std::string& home, const testsupport::Nginx& nginx,
                         const core::Json& organize) {
  config::Paths paths{.config = home + "/config",
                      .data = home + "/data",
                      .cache = home + "/cache",
                      .logs = home + "/data/logs"};
  EXPECT_TRUE(platform::MakeDirs(paths.config));
  EXPECT_TRUE(platform::MakeDirs(home + "/dl"));
  EXPECT_TRUE(platform::WriteFileAtomic(
      paths.SettingsFile(),
      core::Json{
          {"network",
           {{"proxy", {{"mode", "none"}}},
            // Nothing leaves loopback; the probe succeeds, or downloads wait for a network.
            {"connectivityCheckUrl", fmt::format("http://127.0.0.1:{}/probe", nginx.Port())}}},
          {"api", {{"port", testsupport::FreeLoopbackPort()}}},
          {"downloads", {{"defaultDir", home + "/dl"}}},
          {"organize", organize}}
          .dump(),
      0600));
  return paths;
}

// An enabled rule of the settings file named id.
core::Json RuleJson(const std::string& id, core::Json match, core::Json actions) {
  return core::Json{{"id", id},
                    {"name", id},
                    {"enabled", true},
                    {"match", std::move(match)},
                    {"actions", std::move(actions)},
                    {"stopProcessing", false}};
}

TEST(OrganizeFeature, AddedDownloadsLandOrganizedAndNumberedAcrossARestart) {
  platform::ScopedTempDir home("dovrik-organize-e2e");
  platform::ScopedTempDir site("dovrik-organize-site");
  { std::ofstream(site.Path("v.mp4"), std::ios::binary) << std::string(70000, 'v'); }
  { std::ofstream(site.Path("probe")) << "ok"; }
  auto nginx = testsupport::Nginx::Start({.root = site.Path()});
  ASSERT_TRUE(nginx) << nginx.error().Message();

  const config::Paths paths =
      DaemonHome(home.Path(), **nginx,
                 {{"byDomain", true},
                  {"byDate", "yyyy-mm"},
                  {"renameTemplate", "{category}-{counter:4}"}});
  const std::string downloads = home.Path() + "/dl";
  const std::string url = fmt::format("http://127.0.0.1:{}/v.mp4", (*nginx)->Port());

  OrganizedDaemon daemon(paths);
  ASSERT_TRUE(daemon.Start(home.Path()));
  const std::string month = Month();
  OrganizedDaemon::Added first = daemon.Download(url);
  const std::string folder = downloads + "/Video/127.0.0.1/" + month;
  EXPECT_EQ(first.added.value("dir", ""), folder) << first.added.dump();
  EXPECT_EQ(first.added.value("name", ""), "Video-0001.mp4") << first.added.dump();
  EXPECT_EQ(first.added["meta"].value("dirSource", ""), "organize");
  EXPECT_EQ(first.added["meta"].value("nameSource", ""), "organize");
  EXPECT_EQ(first.added["meta"].value("organize.counter", ""), "1");
  // The transfer named it after the URL; the namer applied the template again before placing it.
  EXPECT_EQ(first.finished.value("path", ""), folder + "/Video-0001.mp4") << first.finished.dump();
  EXPECT_EQ(Text(folder + "/Video-0001.mp4").size(), 70000u);
  ASSERT_TRUE(daemon.Stop());

  ASSERT_TRUE(daemon.Start(home.Path()));
  OrganizedDaemon::Added second = daemon.Download(url);
  EXPECT_EQ(second.added.value("name", ""), "Video-0002.mp4") << second.added.dump();
  EXPECT_EQ(second.finished.value("path", ""), folder + "/Video-0002.mp4");
  // The same content again: marked as the duplicate of the first.
  EXPECT_EQ(second.finished["meta"].value("duplicateOf", ""), first.added.value("id", ""));
  ASSERT_TRUE(daemon.Stop());
  // Automation is set up first and gives organize its rules for previews.
  EXPECT_EQ(Text(paths.logs + "/dovrik.log")
                .find("organize previews do not include the automation rules"),
            std::string::npos);
}

// The file events inside one folder (its sub-folders' own left out), as "<event> <name>".
class FolderEvents {
 public:
  explicit FolderEvents(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) {
      ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    }
  }
  ~FolderEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderEvents(const FolderEvents&) = delete;
  FolderEvents& operator=(const FolderEvents&) = delete;
  bool Watching() const { return fd_ >= 0; }

  // The events of files (not folders) so far.
  std::vector<std::string> Files() {
    alignas(struct inotify_event) char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(at);
        at += sizeof(struct inotify_event) + ev->len;
        if ((ev->mask & IN_ISDIR) != 0 || ev->len == 0) continue;
        const char* what = (ev->mask & IN_MOVED_TO) != 0     ? "moved-in"
                           : (ev->mask & IN_MOVED_FROM) != 0 ? "moved-out"
                           : (ev->mask & IN_CREATE) != 0     ? "created"
                                                             : "deleted";
        seen_.push_back(fmt::format("{} {}", what, ev->name));
      }
    }
    return seen_;
  }

 private:
  const int fd_;
  std::vector<std::string> seen_;
};

TEST(OrganizeFeature, ATemplatedAndARulesNameAreSettledBeforeTheOnePlacement) {
  platform::ScopedTempDir home("dovrik-organize-e2e");
  platform::ScopedTempDir site("dovrik-organize-site");
  // A PDF behind a page name, and a note the server names otherwise.
  {
    std::ofstream(site.Path("download.php"), std::ios::binary)
        << "%PDF-1.7\n" << std::string(64, '\x01') << "\n%%EOF\n";
  }
  { std::ofstream(site.Path("note.txt")) << "a note"; }
  { std::ofstream(site.Path("probe")) << "ok"; }
  auto nginx = testsupport::Nginx::Start(
      {.root = site.Path(),
       .extra_server_config = "location = /note.txt { add_header Content-Disposition "
                              "'attachment; filename=\"server.txt\"'; }\n"});
  ASSERT_TRUE(nginx) << nginx.error().Message();

  auto rule = [](std::string id, std::string ext, core::Json actions) {
    return RuleJson(id, {{"extensions", {ext}}}, std::move(actions));
  };
  const config::Paths paths =
      DaemonHome(home.Path(), **nginx,
                 {{"byCategory", false},
                  {"renameTemplate", "{name}-{counter:2}"},
                  {"rules",
                   {rule("tagged", "php", {{"tags", {"docs"}}}),
                    rule("renamed", "txt", {{"renameTemplate", "{name}-ruled"}})}}});
  const std::string downloads = home.Path() + "/dl";
  FolderEvents events(downloads);
  ASSERT_TRUE(events.Watching());

  OrganizedDaemon daemon(paths);
  ASSERT_TRUE(daemon.Start(home.Path()));
  const std::string base = fmt::format("http://127.0.0.1:{}/", (*nginx)->Port());
  OrganizedDaemon::Added templated = daemon.Download(base + "download.php");
  OrganizedDaemon::Added ruled = daemon.Download(base + "note.txt");
  ASSERT_TRUE(daemon.Stop());

  // The rule left the name to the template, which is applied again to the fixed name.
  EXPECT_EQ(templated.added.value("name", ""), "download-01.php") << templated.added.dump();
  EXPECT_EQ(templated.finished.value("path", ""), downloads + "/download-01.pdf")
      << templated.finished.dump();
  EXPECT_EQ(templated.finished["meta"].value("originalName", ""), "download.php");
  EXPECT_EQ(templated.finished["meta"].value("nameReason", ""), "fixed");
  // The rule's template is applied again to the server's name.
  EXPECT_EQ(ruled.added.value("name", ""), "note-ruled.txt") << ruled.added.dump();
  EXPECT_EQ(ruled.finished.value("path", ""), downloads + "/server-ruled.txt")
      << ruled.finished.dump();
  EXPECT_EQ(ruled.finished["meta"].value("automation.renamedTo", ""), "server-ruled.txt");
  EXPECT_EQ(ruled.finished["meta"].value("nameReason", ""), "rule");
  EXPECT_EQ(Text(downloads + "/server-ruled.txt"), "a note");
  // Each payload came into the folder once, under its final name, and nothing renamed it after.
  EXPECT_EQ(events.Files(),
            (std::vector<std::string>{"moved-in download-01.pdf", "moved-in server-ruled.txt"}));
}

TEST(OrganizeFeature, ARulesTemplateIsItsOwnUnlessMarkedOrganize) {
  platform::ScopedTempDir home("dovrik-organize-dialect");
  platform::ScopedTempDir site("dovrik-organize-site");
  ASSERT_TRUE(platform::MakeDirs(site.Path("classic")));
  ASSERT_TRUE(platform::MakeDirs(site.Path("organize")));
  { std::ofstream(site.Path("classic/note.txt")) << "old"; }
  { std::ofstream(site.Path("organize/note.txt")) << "new"; }
  { std::ofstream(site.Path("probe")) << "ok"; }
  auto nginx = testsupport::Nginx::Start({.root = site.Path()});
  ASSERT_TRUE(nginx) << nginx.error().Message();
  auto rule = [](std::string id, core::Json actions) {
    actions["renameTemplate"] = "{category}-{name}";
    return RuleJson(id, {{"urlContains", "/" + id + "/"}}, std::move(actions));
  };
  // The first rule without a mark, the second saved marked for organize's templates.
  const config::Paths paths = DaemonHome(
      home.Path(), **nginx,
      {{"byCategory", false},
       {"rules",
        {rule("classic", core::Json::object()), rule("organize", {{"renameDialect", "organize"}})}}});

  OrganizedDaemon daemon(paths);
  ASSERT_TRUE(daemon.Start(home.Path()));
  const std::string base = fmt::format("http://127.0.0.1:{}/", (*nginx)->Port());
  OrganizedDaemon::Added classic = daemon.Download(base + "classic/note.txt");
  OrganizedDaemon::Added organized = daemon.Download(base + "organize/note.txt");
  ASSERT_TRUE(daemon.Stop());

  const std::string downloads = home.Path() + "/dl";
  EXPECT_EQ(classic.finished.value("path", ""), downloads + "/documents-note.txt")
      << classic.finished.dump();
  EXPECT_EQ(organized.finished.value("path", ""), downloads + "/Documents-note.txt")
      << organized.finished.dump();
  EXPECT_EQ(Text(downloads + "/documents-note.txt"), "old");
  EXPECT_EQ(Text(downloads + "/Documents-note.txt"), "new");
  core::Json stored = core::Json::parse(Text(paths.SettingsFile()), nullptr, false);
  EXPECT_FALSE(stored["organize"]["rules"][0]["actions"].contains("renameDialect"));
  EXPECT_EQ(stored["organize"]["rules"][1]["actions"]["renameDialect"], "organize");
}

}  // namespace
}  // namespace dovrik
