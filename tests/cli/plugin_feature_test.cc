// The plugin feature in the real daemon: a plugin enabled and granted through the API admits its
// scheme at once, downloads a task, and once disabled the next add of that scheme is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

using testsupport::DovrikProcess;
using testsupport::WaitUntil;

// Limits each wait on its own: the daemon coming up, the task ending and the exit after SIGTERM.
constexpr auto kPluginBound = std::chrono::seconds(60);

// A status of 0 means that curl failed and there was no HTTP answer. The checks for a refusal ask
// for 400 or more, so a dead daemon can't pass as one that refused.
struct PluginAnswer {
  int status = 0;
  std::string body;
};

class PluginFeature : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = {.config = home_.Path() + "/config",
              .data = home_.Path() + "/data",
              .cache = home_.Path() + "/cache",
              .logs = home_.Path() + "/data/logs"};
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    // The plugin is put in place before the daemon starts, in a folder named like the id in its
    // manifest.
    ASSERT_TRUE(platform::MakeDirs(paths_.data + "/plugins/foo"));
    std::filesystem::copy_file(testsupport::SourcePath("src/plugin/testdata/echo_plugin.py"),
                               paths_.data + "/plugins/foo/main.py");
    // The entry names the script copied above. The permission is only requested here. The test
    // grants the same string, protocol:foo, through the API later.
    ASSERT_TRUE(platform::WriteFileAtomic(
        paths_.data + "/plugins/foo/plugin.json",
        R"({"id":"foo","name":"Foo","version":"1.0.0","entry":"main.py","interpreter":"python3",)"
        R"("permissions":["protocol:foo"]})",
        0600));
    // The connectivity probe must answer, or downloads wait for a network.
    auto probe = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(probe) << probe.error().Message();
    probe_ = std::move(*probe);
    // The route must exist before the daemon starts and probes it.
    ASSERT_TRUE(probe_->SetRoute({{"path", "/probe"}, {"body", "ok"}}));
    // Sets a default download folder inside the temporary home, because the tasks in this test
    // name no folder of their own.
    ASSERT_TRUE(platform::WriteFileAtomic(
        paths_.SettingsFile(),
        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                         "connectivityCheckUrl": "{}"}},
                        "downloads": {{"defaultDir": "{}"}},
                        "api": {{"port": {}}}}})",
                    probe_->Url("/probe"), home_.Path() + "/dl", testsupport::FreeLoopbackPort()),
        0600));
  }
  PluginAnswer Call(int port, const std::string& method, const std::string& path,
              const std::string& body = "") {
    // The token comes from a file that the fixture doesn't write, so calls make sense only after
    // the daemon has come up.
    std::ifstream in(paths_.TokenFile());
    std::stringstream token;
    token << in.rdbuf();
    platform::LimitedBuffer out(1 << 20);
    // Without -f curl succeeds on error statuses too, so refusals come back with their status and
    // body. The code is appended on a line of its own.
    std::vector<std::string> argv = {
        "/usr/bin/curl",
        "-s",
        "-X",
        method,
        "-w",
        "\n%{http_code}",
        "-H",
        "Authorization: Bearer " + std::string(core::TrimSpace(token.str()))};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body});
    }
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", port, path));
    auto exit = platform::RunProcess(core::Context::Background(), {.argv = argv, .out = &out});
    PluginAnswer a;
    if (!exit || exit->exit_code != 0) return a;
    std::string text = out.String();
    // Searching from the end finds the newline added by -w even when the body has its own. An
    // answer of 204 without a body arrives as a newline and 204: nl is 0, the status 204 and the
    // body empty.
    size_t nl = text.rfind('\n');
    a.status = std::atoi(text.substr(nl + 1).c_str());
    a.body = text.substr(0, nl);
    return a;
  }

  platform::ScopedTempDir home_{"dovrik-plugin-e2e"};
  config::Paths paths_;
  // Held by the fixture so that the probe keeps answering for as long as the test runs.
  std::unique_ptr<testsupport::HTTPTestServer> probe_;
};

TEST_F(PluginFeature, EnablingAdmitsTheSchemeAndDisablingRefusesTheNextAdd) {
  std::unique_ptr<DovrikProcess> d;
  {
    // These values only need to be set while the daemon is started, as it inherits them then. PATH
    // has to lead to python3, the interpreter that the manifest names.
    testsupport::ScopedEnv env({{"PATH", "/usr/bin:/bin"},
                   {"DOVRIK_PLUGIN_FOO_MODE", "echo"},
                   {"DOVRIK_PLUGIN_FOO_CAPS", R"({"schemes":["foo"]})"}});
    d = std::make_unique<DovrikProcess>(testsupport::DovrikExe(), home_.Path(),
                                        std::vector<std::string>{"daemon"});
  }
  ASSERT_TRUE(d->Started());
  std::optional<config::DaemonInfo> info;
  // Waits for both the info file and a healthy answer on its port, and fills info only then, so
  // the port read below is one that responds.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto read = config::ReadDaemonInfo(paths_);
        if (!read || !daemon::CheckHealth(read->port)) return false;
        info = *read;
        return true;
      },
      kPluginBound))
      << d->Err();
  const int port = info->port;
  PluginAnswer list = Call(port, "GET", "/api/v1/plugins");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(core::Json::parse(list.body)[0]["id"], "foo");
  // The capability is already true while the plugin is neither granted nor enabled, so it doesn't
  // say that a plugin can be used.
  EXPECT_EQ(core::Json::parse(Call(port, "GET", "/api/v1/info").body)["capabilities"]["plugins"],
            true);

  const std::string add = R"({"url":"foo://host/out.bin","start":true})";
  // The same request is sent again after enabling. This first refusal shows that it is the grant
  // and the enabling that change the answer, not the request.
  PluginAnswer refused = Call(port, "POST", "/api/v1/tasks", add);
  EXPECT_GE(refused.status, 400) << refused.body;
  // The grant is made before the plugin is enabled. Both calls are fatal on failure, since the add
  // that follows depends on them.
  ASSERT_EQ(Call(port, "PUT", "/api/v1/plugins/foo/permissions", R"({"granted":["protocol:foo"]})")
                .status,
            204);
  ASSERT_EQ(Call(port, "POST", "/api/v1/plugins/foo/enable").status, 204);
  // Sent straight after enabling, with no wait or restart between, so the scheme must be admitted
  // by the time the enable call has answered.
  PluginAnswer added = Call(port, "POST", "/api/v1/tasks", add);
  ASSERT_EQ(added.status, 201) << added.body;
  std::string id = core::Json::parse(added.body)["id"];
  core::Json task;
  ASSERT_TRUE(WaitUntil(
      [&] {
        PluginAnswer t = Call(port, "GET", "/api/v1/tasks/" + id);
        if (t.status != 200) return false;
        task = core::Json::parse(t.body);
        // Stops on failure as well as on success, so a failed task is reported at once and not
        // after the full bound. Which of the two it was is checked after the wait.
        return task["status"] == "completed" || task["status"] == "failed";
      },
      kPluginBound))
      << task.dump() << Call(port, "GET", "/api/v1/plugins/foo/log").body;
  EXPECT_EQ(task["status"], "completed") << task.dump();

  ASSERT_EQ(Call(port, "POST", "/api/v1/plugins/foo/disable").status, 204);
  // Uses another address than the first task, so the refusal can't be put down to a duplicate of a
  // download that already exists.
  PluginAnswer after = Call(port, "POST", "/api/v1/tasks", R"({"url":"foo://host/other.bin"})");
  EXPECT_GE(after.status, 400) << after.body;

  d->Signal(SIGTERM);
  auto code = d->WaitFor(kPluginBound);
  // Separates a daemon that never stopped from one that stopped with an error, and guards the
  // dereference on the next line.
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << d->Err();
}

}  // namespace
}  // namespace dovrik
