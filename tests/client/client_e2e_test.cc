// The API client with the real daemon: started by EnsureDaemon in a temporary home, called over
// loopback, its event stream followed through a real download.
#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/daemon_start.h"
#include "client/errors.h"
#include "client/ui_opener.h"
#include "config/instance.h"
#include "core/errors.h"
#include "core/json.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik::client {
namespace {

constexpr auto kBound = std::chrono::seconds(60);

// The fixture prepares a home but starts no daemon. Each test does that itself, which leaves room
// to change the settings first or to use a starter that fails.
class ClientDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // These paths must match the ones the daemon derives from DOVRIK_HOME. Otherwise the test
    // would look for the daemon's info and token in the wrong place.
    paths_ = {.config = home_.Path() + "/config",
              .data = home_.Path() + "/data",
              .cache = home_.Path() + "/cache",
              .logs = home_.Path() + "/data/logs"};
    downloads_ = home_.Path() + "/downloads";
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    ASSERT_TRUE(platform::MakeDirs(downloads_));
    // A placeholder probe address, enough for tests that download nothing. EventsFollowADownload
    // replaces it before the daemon starts.
    WriteSettings("http://127.0.0.1:1/probe");
    // The started daemon inherits the environment and so finds the same home.
    ::setenv("DOVRIK_HOME", home_.Path().c_str(), 1);
  }

  // The connectivity probe stays on loopback; one that fails keeps downloads waiting.
  void WriteSettings(const std::string& probe_url) {
    // Each call picks a new API port, so the settings are written before Ensure, and tests take
    // the real port from the daemon. In the format string a doubled brace stands for a single one.
    ASSERT_TRUE(platform::WriteFileAtomic(
        paths_.SettingsFile(),
        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                                      "connectivityCheckUrl": "{}"}},
                        "downloads": {{"defaultDir": "{}"}},
                        "api": {{"port": {}}}}})",
                    probe_url, downloads_, testsupport::FreeLoopbackPort()),
        0600));
  }

  void TearDown() override {
    // The info is read before the shutdown because its pid is needed afterwards to see the process
    // end. Tests whose starter runs no daemon have no info and skip this block.
    auto info = config::ReadDaemonInfo(paths_);
    if (info) {
      if (auto found = Discover(paths_)) (void)(*found)->Shutdown(ctx_);
      // Covers a daemon that could not be discovered or did not stop when asked: after kBound it
      // is killed, so that it does not outlive the test's home.
      if (!testsupport::WaitUntil([&] { return !config::ProcessAlive(info->pid); }, kBound)) {
        ::kill(static_cast<pid_t>(info->pid), SIGKILL);
      }
    }
    ::unsetenv("DOVRIK_HOME");
  }

  core::Result<std::shared_ptr<Client>> Ensure() {
    // The 10 s default is short for a sanitized daemon starting on a loaded machine.
    return EnsureDaemon(ctx_, testsupport::DovrikExe(), kBound, {WithClientName("cli")}, paths_);
  }

  // Declared first and so destroyed last, after the members that were set from its path.
  platform::ScopedTempDir home_{"dovrik-client-e2e"};
  config::Paths paths_;
  std::string downloads_;
  const core::Context ctx_ = core::Context::Background();
};

TEST_F(ClientDaemon, EnsureStartsADaemonAndCallsReachIt) {
  // The home is new, so no daemon is known yet and the one found below was started by Ensure.
  ASSERT_FALSE(config::ReadDaemonInfo(paths_));
  auto client = Ensure();
  ASSERT_TRUE(client) << client.error().Message();
  auto health = (*client)->Health(ctx_);
  ASSERT_TRUE(health) << health.error().Message();
  auto info = config::ReadDaemonInfo(paths_);
  ASSERT_TRUE(info);
  EXPECT_EQ((*client)->BaseURL(), fmt::format("http://127.0.0.1:{}", info->port));

  // Found again, not started again.
  auto again = Ensure();
  ASSERT_TRUE(again) << again.error().Message();
  // The same pid means the same process, so the second call did not replace the daemon.
  EXPECT_EQ(config::ReadDaemonInfo(paths_)->pid, info->pid);

  // The identifier stays one path segment on its way to the daemon, which judges it as one.
  auto odd = (*client)->Tasks().GetTask(ctx_, "a/b c");
  ASSERT_FALSE(odd);
  auto refused_id = core::As<APIError>(odd.error());
  ASSERT_NE(refused_id, nullptr) << odd.error().Message();
  // The slash became %2F and the space %20. A bare slash would have split "a/b c" into two path
  // segments and named another route.
  EXPECT_EQ(refused_id->path, "/api/v1/tasks/a%2Fb%20c");
  EXPECT_EQ(refused_id->field, "id");

  auto missing = (*client)->Tasks().GetTask(ctx_, "nope");
  ASSERT_FALSE(missing);
  auto api = core::As<APIError>(missing.error());
  ASSERT_NE(api, nullptr) << missing.error().Message();
  // Unlike the identifier above, "nope" is accepted as an id and then not found. The same error
  // can be read as an APIError with its status and matched against ErrTaskNotFound.
  EXPECT_EQ(api->status, 404);
  EXPECT_TRUE(core::Is(missing.error(), core::ErrTaskNotFound)) << missing.error().Message();

  auto stranger = New((*client)->BaseURL(), std::string(64, '0'))->Info(ctx_);
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(core::Is(stranger.error(), core::ErrUnauthorized)) << stranger.error().Message();

  auto events = New((*client)->BaseURL(), std::string(64, '0'))->Events(ctx_);
  // The refusal must come back from Events itself, with status and path, rather than as a stream
  // that opens and then closes.
  ASSERT_FALSE(events);
  auto refused = core::As<APIError>(events.error());
  ASSERT_NE(refused, nullptr) << events.error().Message();
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->path, "/api/v1/events");
}

TEST_F(ClientDaemon, TheLaunchAddressCarriesACodeTheDaemonTakesOnce) {
  auto client = Ensure();
  ASSERT_TRUE(client) << client.error().Message();
  auto url = WebUIURL(ctx_, **client, "", "");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(url->find((*client)->Token()), std::string::npos) << *url;
  // The browser's origin of this run, at the daemon's port; the API stays at its address.
  const std::string port = (*client)->BaseURL().substr((*client)->BaseURL().rfind(':'));
  EXPECT_TRUE(url->starts_with("http://")) << *url;
  EXPECT_NE(url->find(".localhost" + port + "/#code="), std::string::npos) << *url;
  const size_t at = url->find("#code=");
  ASSERT_NE(at, std::string::npos) << *url;
  // 6 is the length of "#code=". For "#code=abc&x=1" the next line yields "abc"; without an & find
  // returns npos, and substr then runs to the end of the address.
  const size_t from = at + 6;
  const std::string code = url->substr(from, url->find('&', from) - from);
  ASSERT_FALSE(code.empty());

  // The page trades the code for a session of this run, never the token; a second trade is
  // refused.
  auto page = New((*client)->BaseURL(), "");
  core::Json answer;
  auto first = page->Do(ctx_, "POST", "/auth/launch", RequestValue::Of({{"code", code}}), &answer);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(answer["token"].is_string());
  EXPECT_NE(answer["token"], (*client)->Token());
  // The same request as before, so the only difference is that the code has been used.
  auto second = page->Do(ctx_, "POST", "/auth/launch", RequestValue::Of({{"code", code}}));
  ASSERT_FALSE(second);
  EXPECT_TRUE(core::Is(second.error(), core::ErrUnauthorized)) << second.error().Message();
}

TEST_F(ClientDaemon, AnUnreadableTokenStartsNothing) {
  auto client = Ensure();
  ASSERT_TRUE(client) << client.error().Message();
  const auto pid = config::ReadDaemonInfo(paths_)->pid;
  // The cases sit right beside a token of 64 hexadecimal digits: one character short, one too
  // long, and the right length with a "g", which is not a hexadecimal digit.
  for (const std::string& content : {std::string(63, 'a'), std::string(65, 'a'),
                                    std::string(63, 'a') + "g"}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(platform::WriteFileAtomic(paths_.TokenFile(), content + "\n", 0600));
    // Nothing may be started: the executable named here records every start.
    const std::string marker = home_.Path() + "/started";
    const std::string starter = home_.Path() + "/starter.sh";
    // Mode 0700 makes the script executable. Without that, a missing marker would prove nothing,
    // because the script could not have run anyway.
    ASSERT_TRUE(platform::WriteFileAtomic(starter, "#!/bin/sh\ntouch " + marker + "\n", 0700));
    auto got = EnsureDaemon(ctx_, starter, {}, {}, paths_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), ErrTokenInvalid));
    EXPECT_EQ(got.error().Message(),
              "Dovrik API token is missing or invalid: unexpected content in " +
                  paths_.TokenFile());
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  EXPECT_EQ(config::ReadDaemonInfo(paths_)->pid, pid);
  // Puts the valid token back so that TearDown can discover the daemon and shut it down instead of
  // waiting out kBound and killing it.
  ASSERT_TRUE(platform::WriteFileAtomic(paths_.TokenFile(), (*client)->Token() + "\n", 0600));
}

TEST_F(ClientDaemon, EventsFollowADownload) {
  auto server = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE(
      (*server)->SetRoute({{"path", "/file.bin"}, {"generate", {{"seed", 3}, {"size", 1 << 20}}}}));
  ASSERT_TRUE((*server)->SetRoute({{"path", "/probe"}, {"status", 204}}));
  // Must come before Ensure, so that the daemon starts with a probe address that answers.
  WriteSettings((*server)->Url("/probe"));
  auto client = Ensure();
  ASSERT_TRUE(client) << client.error().Message();

  // Only the event stream uses this context. Adding the task and receiving events use ctx_, so
  // cancelling ends the subscription and nothing else.
  auto [ctx, cancel] = core::WithCancel(ctx_);
  // Subscribed before the task is added; otherwise task.added could pass unseen and the check of
  // the first type would fail.
  auto stream = (*client)->Events(ctx);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto task =
      (*client)->Tasks().AddTask(ctx_, {.url = (*server)->Url("/file.bin"), .dir = downloads_});
  ASSERT_TRUE(task) << task.error().Message();

  std::vector<std::string> types;
  bool completed = false;
  // One deadline for the whole loop: each receive gets just the time that is left, so a steady
  // flow of other events cannot extend the wait.
  const auto give_up = std::chrono::steady_clock::now() + kBound;
  while (!completed) {
    auto event = (*stream)->Events().ReceiveFor(ctx_, give_up - std::chrono::steady_clock::now());
    ASSERT_TRUE(event) << "no task.completed; saw " << fmt::format("{}", fmt::join(types, " "));
    // An event may leave task_id empty and carry the task instead, in which case the id is taken
    // from there. Events with neither do not match and are skipped.
    const std::string id =
        event->task_id.empty() && event->task ? event->task->id : event->task_id;
    if (id != task->id) continue;
    types.push_back(event->type);
    if (event->type == core::kEventTaskFailed) FAIL() << "the download failed";
    completed = event->type == core::kEventTaskCompleted;
  }
  // types cannot be empty here: the loop ends normally only after an event of this task was
  // recorded.
  EXPECT_EQ(types.front(), core::kEventTaskAdded);
  EXPECT_TRUE(std::filesystem::exists(downloads_ + "/file.bin"));

  // Ending the context ends the subscription: the queue closes.
  cancel();
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    // Takes out events that were queued before the cancel, so the check does not depend on how
    // many were still waiting.
    while ((*stream)->Events().TryReceive()) {
    }
    return (*stream)->Events().IsClosed();
  }, kBound));
}

// A starter that fails while no daemon holds the lock ends the wait at once.
TEST_F(ClientDaemon, AFailedStarterEndsTheWait) {
  const std::string starter = home_.Path() + "/fails.sh";
  ASSERT_TRUE(platform::WriteFileAtomic(starter, "#!/bin/sh\nexit 1\n", 0700));
  // The limit of 600 s is far longer than the test should take. The expected message names the
  // exit status instead of a time-out, which shows that the starter's failure ended the wait.
  auto got = EnsureDaemon(ctx_, starter, std::chrono::seconds(600), {}, paths_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrDaemonNotRunning));
  EXPECT_EQ(got.error().Message(), "Dovrik daemon is not running: " + starter +
                                       " daemon --background: exit status 1");
}

TEST_F(ClientDaemon, AStarterThatStartsNothingRunsIntoTheTimeOut) {
  const std::string starter = home_.Path() + "/idle.sh";
  ASSERT_TRUE(platform::WriteFileAtomic(starter, "#!/bin/sh\nexit 0\n", 0700));
  // Exit status 0 counts as a successful start, so EnsureDaemon goes on waiting for a daemon until
  // the 700 ms are over.
  auto got = EnsureDaemon(ctx_, starter, std::chrono::milliseconds(700), {}, paths_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrDaemonNotRunning));
  // Only the beginning is compared, because the text after "last error:" depends on how the last
  // attempt to reach a daemon failed.
  EXPECT_TRUE(got.error().Message().starts_with("Dovrik daemon is not running: not ready 700ms "
                                                "after starting " + starter + " (last error: "))
      << got.error().Message();
}

}  // namespace
}  // namespace dovrik::client
