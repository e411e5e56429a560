// The automation routes on the real API server: answers and their errors in the caller's language,
// the command test on the loopback listener (and refused by the remote one), its notes, redaction
// and clean-up.
#include <filesystem>

#include <gtest/gtest.h>

#include "api/remote_testing.h"
#include "api/server_testing.h"
#include "automation/internal/recording_manager_testing.h"
#include "automation/internal/routes.h"
#include "automation/internal/service_testing.h"
#include "core/json.h"

namespace dovrik::automation {
namespace {

namespace fs = std::filesystem;

class AutomationRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Change([&](core::Settings& s) {
      s.automation.allowed_commands = core::List<core::CommandSpec>{
          {.id = "hello",
           .path = "/bin/sh",
           .args = {"-c",
                    "echo seen $(cat \"$1\") from https://user:hunter2@example.org/x; "
                    "echo left > leftover.txt",
                    "sh", "{file}"}},
          {.id = "slow", .path = "/bin/sleep", .args = {"30"}, .timeout_sec = 1},
          {.id = "gone", .path = "/nonexistent/tool"}};
      s.automation.schedules = core::List<core::Schedule>{Daily("night", "03:00", "stopQueue")};
    });
    Options o = home_.ServiceOptions(engine_);
    o.paths.cache = home_.tmp.Path("cache");
    svc_ = Service::New(std::move(o)).value();
    routes_ = std::make_unique<Routes>(*svc_);
    api_ = std::make_unique<api::ServerHome>(api::Options{.modules = {routes_.get()}});
    ASSERT_TRUE(api_->server);
  }
  core::Json Call(const std::string& method, const std::string& path, int status,
                  std::optional<std::string> body = std::nullopt,
                  std::vector<std::string> headers = {}) {
    api::FetchResult r = api_->Call(method, path, std::move(body), std::move(headers));
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    if (r.body.empty()) return nullptr;
    return core::Json::parse(r.body, nullptr, false);
  }

  AutomationHome home_{At("2024-05-01T10:00:00Z")};
  RecordingManager engine_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<Routes> routes_;
  std::unique_ptr<api::ServerHome> api_;
};

TEST_F(AutomationRoutes, StatusPowerSchedulesAndRuleTests) {
  core::Json status = Call("GET", "/api/v1/automation/status", 200);
  EXPECT_EQ(
      status.dump(),
      R"({"offPeak":{"enabled":false,"inside":false},"quota":{"daily":0,"dailyLimit":0,)"
      R"("monthly":0,"monthlyLimit":0,"exceeded":false},"power":{"pending":false,"action":"",)"
      R"("inSeconds":0},"metered":{"metered":false,"speedLimit":0}})");
  EXPECT_EQ(Call("GET", "/api/v1/automation/power", 200)["pending"], false);
  EXPECT_TRUE(Call("POST", "/api/v1/automation/power/cancel", 204).is_null());
  core::Json schedules = Call("GET", "/api/v1/automation/schedules", 200);
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0]["id"], "night");
  core::Json missing = Call("POST", "/api/v1/automation/schedules/nope/run", 404);
  EXPECT_EQ(missing["error"], "not_found");
  EXPECT_EQ(missing["message"], "This schedule does not exist.");

  struct Case {
    std::string body, query;
    int status;
    std::string field, message;
    std::vector<std::string> headers = {};
  } cases[] = {
      {R"({"url":"   "})", "", 400, "url", "A URL is required."},
      {R"({"url":""})", "?lang=fr", 400, "url", "Une URL est obligatoire."},
      {R"({"url":""})", "", 400, "url", "Une URL est obligatoire.", {"Accept-Language: fr-CA"}},
      {R"({"url":""})", "", 400, "url", "Une URL est obligatoire.",
       {"Accept-Language: de-DE,fr;q=0.8"}},
      // The ranges count in the order written; their weights do not.
      {R"({"url":""})", "", 400, "url", "A URL is required.", {"Accept-Language: en;q=0.1, fr"}},
      {R"({"url":"http://h/)" + std::string(16384 - 9, 'a') + R"("})", "", 200, "", ""},
      {R"({"url":"http://h/)" + std::string(16385 - 9, 'a') + R"("})", "", 400, "url",
       "The URL is too long (at most 16384 bytes)."},
      {"{", "", 400, "body", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40) + c.query);
    core::Json got =
        Call("POST", "/api/v1/automation/rules/test" + c.query, c.status, c.body, c.headers);
    if (c.status == 200) {
      EXPECT_EQ(got["matched"], core::Json::array());
      continue;
    }
    EXPECT_EQ(got["error"], "invalid_input");
    EXPECT_EQ(got["field"], c.field);
    if (!c.message.empty()) {
      EXPECT_EQ(got["message"], c.message);
    } else {
      EXPECT_TRUE(got["message"].get<std::string>().starts_with("The request body is not valid: "))
          << got.dump();
    }
  }
}

TEST_F(AutomationRoutes, TheCommandTestRunsLocallyAndCleansUp) {
  core::Json hello = Call("POST", "/api/v1/automation/commands/hello/test", 200);
  EXPECT_EQ(hello["exitCode"], 0);
  const std::string output = hello["output"];
  EXPECT_TRUE(output.starts_with("seen Dovrik command test from https://user:")) << output;
  EXPECT_EQ(output.find("hunter2"), std::string::npos) << output;
  EXPECT_NE(output.find("the files written there were deleted (leftover.txt)"), std::string::npos)
      << output;
  EXPECT_FALSE(hello.contains("timedOut"));

  core::Json slow = Call("POST", "/api/v1/automation/commands/slow/test?lang=fr", 200);
  EXPECT_EQ(slow["timedOut"], true);
  EXPECT_EQ(slow["output"], "La commande a été arrêtée après 1 s.");

  core::Json gone = Call("POST", "/api/v1/automation/commands/gone/test", 200);
  EXPECT_EQ(gone["exitCode"], -1);
  EXPECT_EQ(gone["output"],
            "The command could not be started: not found: /nonexistent/tool is not an executable "
            "file");
  core::Json unknown = Call("POST", "/api/v1/automation/commands/rm/test", 404);
  EXPECT_EQ(unknown["error"], "not_found");
  EXPECT_EQ(unknown["message"], "This command is not one of the allowed commands.");

  // Nothing is left of the test folders and the working folders.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home_.tmp.Path("cache/commands"))) {
    left.push_back(e.path().filename());
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(AutomationRoutes, TheRemoteListenerRefusesTheCommandTest) {
  const std::string token = api::EnableRemoteLogin(*api_);
  ASSERT_FALSE(token.empty());
  auto remote = [&](const std::string& method, const std::string& path, const std::string& t) {
    return api::RemoteCall(*api_, method, path, t);
  };
  EXPECT_EQ(remote("GET", "/api/v1/automation/status", token).status, 200);
  api::FetchResult refused = remote("POST", "/api/v1/automation/commands/hello/test", token);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(core::Json::parse(refused.body)["message"],
            "forbidden: this endpoint is only available from the local machine");
  EXPECT_EQ(Call("POST", "/api/v1/automation/commands/hello/test", 200)["exitCode"], 0);
}

}  // namespace
}  // namespace dovrik::automation
