// The assistant feature in the real daemon: its routes answer over the local API, and a failing
// language model asked with a key leaves the key in no answer and no log line.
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
#include "support/child_process.h"
#include "support/dovrik_process.h"
#include "support/http_test_server.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

// Bounds two waits, the one for a healthy daemon and the one for its exit after SIGTERM.
constexpr auto kAssistantBound = std::chrono::seconds(60);

TEST(AssistantFeature, TheDaemonAnswersTheAssistantRoutes) {
  platform::ScopedTempDir home("dovrik-assistant-e2e");
  // Built by hand from the same home that DovrikProcess gets, so they must match the layout the
  // daemon derives from it: the test finds the daemon's info, token and log through them.
  config::Paths paths{.config = home.Path() + "/config",
                      .data = home.Path() + "/data",
                      .cache = home.Path() + "/cache",
                      .logs = home.Path() + "/data/logs"};
  ASSERT_TRUE(platform::MakeDirs(paths.config));
  // Must be on disk before the daemon starts. The text is a fmt pattern: doubled braces come out
  // as single ones, and the lone pair takes the free port. The connectivity check points at
  // loopback, so it stays on this machine.
  ASSERT_TRUE(platform::WriteFileAtomic(paths.SettingsFile(),
                                        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}},
                       "connectivityCheckUrl": "http://127.0.0.1:1/probe"}},
                      "api": {{"port": {}}}}})",
                                                    testsupport::FreeLoopbackPort()),
                                        0600));
  testsupport::DovrikProcess d(testsupport::DovrikExe(), home.Path(), {"daemon"});
  ASSERT_TRUE(d.Started());
  std::optional<config::DaemonInfo> info;
  // Readable daemon info is not enough, since the API may not answer yet; both must hold. The info
  // is stored only on success, so it can be dereferenced once this assertion has passed.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto read = config::ReadDaemonInfo(paths);
        if (!read || !daemon::CheckHealth(read->port)) return false;
        info = *read;
        return true;
      },
      kAssistantBound))
      << d.Err();
  std::ifstream in(paths.TokenFile());
  std::stringstream token;
  token << in.rdbuf();
  // The status and body of one request, through curl.
  auto call = [&](const std::string& method, const std::string& path,
                  const std::string& body = "") -> std::pair<int, core::Json> {
    platform::LimitedBuffer out(1 << 20);
    // The -w option prints a newline and the status after the body, so one stream carries both: a
    // 404 with the body {} arrives as {}, a newline and 404.
    std::vector<std::string> argv = {
        "/usr/bin/curl",
        "-s",
        "-X",
        method,
        "-w",
        "\n%{http_code}",
        "-H",
        "Authorization: Bearer " + std::string(core::TrimSpace(token.str())),
        fmt::format("http://127.0.0.1:{}{}", info->port, path)};
    // Without a body, curl gets neither data nor a content type.
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    // Without its -f option curl exits with 0 on an HTTP error too, so a 404 still yields its
    // status and body. Status 0 means that curl itself failed, and it matches none of the statuses
    // expected below.
    auto exit = platform::RunProcess(core::Context::Background(), {.argv = argv, .out = &out});
    if (!exit || exit->exit_code != 0) return {0, {}};
    std::string text = out.String();
    // The last newline is the one from -w; the body may hold others.
    size_t cut = text.rfind('\n');
    return {std::stoi(text.substr(cut + 1)),
            core::Json::parse(text.substr(0, cut), nullptr, /*allow_exceptions=*/false)};
  };

  auto [insights_status, insights] = call("GET", "/api/v1/assistant/insights");
  EXPECT_EQ(insights_status, 200) << insights.dump();
  EXPECT_EQ(insights["recurringFailures"], core::Json::array());
  // No task has this id, and the lang parameter picks the language of the message, so the expected
  // text is French.
  auto [diagnose_status, diagnose] = call("GET", "/api/v1/assistant/diagnose/nope?lang=fr");
  EXPECT_EQ(diagnose_status, 404);
  EXPECT_EQ(diagnose["message"], "tâche introuvable");
  auto [search_status, search] =
      call("POST", "/api/v1/assistant/search", R"({"query":"failed videos","limit":5})");
  EXPECT_EQ(search_status, 200) << search.dump();
  EXPECT_EQ(search["tasks"]["total"], 0);
  // No provider is set yet, as the status check below confirms, so this rule is made without a
  // language model.
  auto [rule_status, rule] =
      call("POST", "/api/v1/assistant/rule-from-text", R"({"text":"put pdf files into Papers"})");
  EXPECT_EQ(rule_status, 200) << rule.dump();
  EXPECT_EQ(rule["rule"]["match"]["extensions"], core::Json::array({"pdf"}));

  // Has to run before the settings are patched; the same route is asked again at the end, when a
  // provider is configured.
  EXPECT_EQ(call("GET", "/api/v1/assistant/status").second["reason"], "provider_none");

  // A language model that fails, asked with a key: the chat answers locally and the daemon's log
  // never holds the key.
  auto fake = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  // Stored as the credential and also placed in the fake model's error body, so a provider message
  // copied unmasked into the answer or the log would be found by the searches below.
  const std::string key = "sk-e2e-planted-0123456789";
  (void)(*fake)->SetRoute({{"path", "/api/chat"},
                           {"status", 401},
                           {"body", R"({"error":{"message":"bad key )" + key + R"("}})"}});
  auto [cred_status, cred] = call("POST", "/api/v1/credentials",
                                  R"({"name":"llm","type":"api_key","hostPattern":"127.0.0.1",)"
                                  R"("secret":")" +
                                      key + R"("})");
  // The id in this answer goes into the settings patch, so the credential has to exist first.
  ASSERT_TRUE(cred_status == 200 || cred_status == 201) << cred.dump();
  auto [patch_status, patched] = call("PATCH", "/api/v1/settings",
                                      core::Json({{"assistant",
                                                   {{"provider", "ollama"},
                                                    {"consent", true},
                                                    {"endpoint", (*fake)->Origin()},
                                                    {"credentialId", cred["id"]}}}})
                                          .dump());
  ASSERT_EQ(patch_status, 200) << patched.dump();
  auto [chat_status, chat] =
      call("POST", "/api/v1/assistant/chat", R"({"message":"why is my download slow?"})");
  // The provider's 401 does not become the status of the chat route; it shows up only inside the
  // reply text.
  ASSERT_EQ(chat_status, 200) << chat.dump();
  EXPECT_TRUE(chat["reply"].get<std::string>().starts_with("Ollama could not answer (HTTP 401: "))
      << chat.dump();
  EXPECT_EQ(chat["usedLLM"], false);
  // Searches the whole answer, so the key is caught in any field, not just in the reply.
  EXPECT_EQ(chat.dump().find(key), std::string::npos);
  // One request means that the 401 was not retried; it also makes index 0 valid on the next line.
  ASSERT_EQ((*fake)->RequestCount("/api/chat"), 1u);
  // Proves that the key really was in use; otherwise its absence from the answer and the log would
  // show nothing.
  EXPECT_EQ((*fake)->Log("/api/chat")[0].Header("Authorization"), "Bearer " + key);
  EXPECT_EQ(call("GET", "/api/v1/assistant/status").second["configured"], true);

  // The log is read only after the daemon has exited, so lines written while it closes are
  // searched too.
  d.Signal(SIGTERM);
  auto code = d.WaitFor(kAssistantBound);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << d.Err();
  std::ifstream log_in(paths.logs + "/dovrik.log");
  std::stringstream log;
  log << log_in.rdbuf();
  // Shows that the failure reached this log, so the search for the key looks in the right place.
  EXPECT_NE(log.str().find("assistant: provider request failed, answering locally"),
            std::string::npos)
      << log.str();
  EXPECT_EQ(log.str().find(key), std::string::npos);
  EXPECT_EQ(d.Err().find(key), std::string::npos);
}

}  // namespace
}  // namespace dovrik
