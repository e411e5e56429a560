// The organize feature in the real daemon: a download added with POST /api/v1/tasks lands in its
// category, site and month folder under the name the template gives it, numbered across a restart,
// and a second copy of the same content is marked as a duplicate.
#include <gtest/gtest.h>
#include <signal.h>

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

TEST(OrganizeFeature, AddedDownloadsLandOrganizedAndNumberedAcrossARestart) {
  platform::ScopedTempDir home("dovrik-organize-e2e");
  platform::ScopedTempDir site("dovrik-organize-site");
  { std::ofstream(site.Path("v.mp4"), std::ios::binary) << std::string(70000, 'v'); }
  { std::ofstream(site.Path("probe")) << "ok"; }
  auto nginx = testsupport::Nginx::Start({.root = site.Path()});
  ASSERT_TRUE(nginx) << nginx.error().Message();

  config::Paths paths{.config = home.Path() + "/config",
                      .data = home.Path() + "/data",
                      .cache = home.Path() + "/cache",
                      .logs = home.Path() + "/data/logs"};
  const std::string downloads = home.Path() + "/dl";
  ASSERT_TRUE(platform::MakeDirs(paths.config));
  ASSERT_TRUE(platform::WriteFileAtomic(
      paths.SettingsFile(),
      core::Json{
          {"network",
           {{"proxy", {{"mode", "none"}}},
            // Nothing leaves loopback; the probe succeeds, or downloads wait for a network.
            {"connectivityCheckUrl", fmt::format("http://127.0.0.1:{}/probe", (*nginx)->Port())}}},
          {"api", {{"port", testsupport::FreeLoopbackPort()}}},
          {"downloads", {{"defaultDir", downloads}}},
          {"organize",
           {{"byDomain", true},
            {"byDate", "yyyy-mm"},
            {"renameTemplate", "{category}-{counter:4}"}}}}
          .dump(),
      0600));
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
  // The transfer renamed it after the URL; the finalizer applied the template again.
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

}  // namespace
}  // namespace dovrik
