// The assistant routes on the real API server over a real engine and store, on the local
// listener and on the remote one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include "api/engine_server_testing.h"
#include "api/remote_testing.h"
#include "assistant/service.h"
#include "core/json.h"

namespace dovrik::assistant {
namespace {

core::Json Body(const api::FetchResult& r) {
  return core::Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
}

std::string SettingsFileText(const config::Paths& paths) {
  std::ifstream in(paths.SettingsFile());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AssistantRoutes : public ::testing::Test {
 protected:
  AssistantRoutes()
      : h_({}, {}, true, [this](engine::Engine& e, config::Manager& m) {
          svc_ = Service::New({.manager = &e, .settings = [&m] { return m.Get(); }}).value();
          return std::vector<apiutil::Module*>{svc_.get()};
        }) {}

  void SetEnabled(bool enabled) {
    ASSERT_TRUE(h_.home.settings->Update([&](core::Settings& s) {
      s.assistant.enabled = enabled;
      return core::Error();
    }));
  }

  // The route table of the local listener; every route is also served remotely.
  void ExpectRoutesOnBothListeners() {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/v1/assistant/diagnose/{taskId}"},
             {"GET", "/api/v1/assistant/insights"},
             {"POST", "/api/v1/assistant/search"},
             {"POST", "/api/v1/assistant/rule-from-text"}}) {
      const api::Route* found = api::ServerTesting::FindRoute(*h_.server, method, path);
      ASSERT_NE(found, nullptr) << method << " " << path;
      EXPECT_FALSE(found->local) << path;
    }
  }

  std::shared_ptr<Service> svc_;  // outlives the server
  api::EngineServerHome h_;
};

TEST_F(AssistantRoutes, AnswerTheFourOperations) {
  ExpectRoutesOnBothListeners();
  auto added = h_.engine->AddTask(core::Context::Background(),
                                  {.url = "https://example.com/papers/report.pdf"});
  ASSERT_TRUE(added) << core::ErrorText(added);

  auto diagnosis = h_.Call("GET", "/api/v1/assistant/diagnose/" + added->id + "?lang=fr");
  ASSERT_EQ(diagnosis.status, 200) << diagnosis.body;
  EXPECT_FALSE(Body(diagnosis)["title"].get<std::string>().empty());

  auto unknown = h_.Call("GET", "/api/v1/assistant/diagnose/nope?lang=fr");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(Body(unknown)["error"], "not_found");
  EXPECT_EQ(Body(unknown)["message"], "tâche introuvable");

  auto insights = h_.Call("GET", "/api/v1/assistant/insights");
  ASSERT_EQ(insights.status, 200) << insights.body;
  EXPECT_EQ(Body(insights)["duplicates"], core::Json::array());

  auto search = h_.Call("POST", "/api/v1/assistant/search?lang=en",
                        R"({"query":"fichiers pdf en file d'attente","lang":"fr","x":[1]})");
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_EQ(Body(search)["tasks"]["total"], 1);
  EXPECT_EQ(Body(search)["tasks"]["tasks"][0]["id"], added->id);
  EXPECT_TRUE(Body(search)["explanation"].get<std::string>().find("PDF") != std::string::npos ||
              Body(search)["filter"]["exts"] == core::Json::array({"pdf"}))
      << search.body;

  auto rule = h_.Call("POST", "/api/v1/assistant/rule-from-text",
                      R"({"text":"put pdf files into Documents/Papers"})");
  ASSERT_EQ(rule.status, 200) << rule.body;
  EXPECT_EQ(Body(rule)["rule"]["match"]["extensions"], core::Json::array({"pdf"}));
  EXPECT_FALSE(Body(rule)["explanation"].get<std::string>().empty());
}

TEST_F(AssistantRoutes, BadInputGetsAClearAnswerAndChangesNothing) {
  auto added = h_.engine->AddTask(core::Context::Background(), {.url = "https://example.com/a"});
  ASSERT_TRUE(added) << core::ErrorText(added);
  const std::string settings_before = SettingsFileText(h_.home.paths);
  const std::string sentence = "the request body is not valid JSON for this operation";
  struct Row {
    const char* name;
    std::string method, path;
    std::optional<std::string> body;
    int status;
    std::string field;
    std::string message;  // the start of it
  } rows[] = {
      {"no body", "POST", "/api/v1/assistant/search", std::nullopt, 400, "query", ""},
      {"empty body", "POST", "/api/v1/assistant/search", "", 400, "query", ""},
      {"one space", "POST", "/api/v1/assistant/search", " ", 400, "body",
       sentence + " (empty request body)"},
      {"query of another type", "POST", "/api/v1/assistant/search", R"({"query":5})", 400, "body",
       sentence + " (invalid JSON: "},
      {"French sentence, English error", "POST", "/api/v1/assistant/rule-from-text?lang=fr",
       R"({"text":5,"lang":"en"})", 400, "body",
       "le corps de la requête n'est pas un JSON valide pour cette opération (invalid JSON: "},
      {"nine MiB", "POST", "/api/v1/assistant/search",
       R"({"query":")" + std::string(9 << 20, 'a') + R"("})", 400, "body", sentence + " ("},
      {"rule without a text", "POST", "/api/v1/assistant/rule-from-text", "{}", 400, "text", ""},
      {"unknown language", "POST", "/api/v1/assistant/rule-from-text",
       R"({"text":"put zz files into","lang":"xx"})", 400, "text", ""},
      {"long task id", "GET", "/api/v1/assistant/diagnose/" + std::string(200, 'x'), std::nullopt,
       404, "", "task not found"},
      {"task id with a slash", "GET", "/api/v1/assistant/diagnose/" + added->id + "/x",
       std::nullopt, 404, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = h_.Call(row.method, row.path, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    core::Json body = Body(r);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.value("field", ""), row.field) << r.body;
    EXPECT_TRUE(body.value("message", "").starts_with(row.message)) << r.body;
  }
  EXPECT_EQ(SettingsFileText(h_.home.paths), settings_before);
  auto page = h_.engine->ListTasks({});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 1);
  EXPECT_TRUE(h_.engine->GetTask(added->id));
}

TEST_F(AssistantRoutes, TurnedOffAnswers501InTheRequestsLanguage) {
  SetEnabled(false);
  struct Row {
    std::string method, path;
    std::optional<std::string> body;
  } rows[] = {
      {"GET", "/api/v1/assistant/diagnose/abc?lang=fr", std::nullopt},
      {"GET", "/api/v1/assistant/insights?lang=fr", std::nullopt},
      {"POST", "/api/v1/assistant/search?lang=fr", R"({"query":"x"})"},
      {"POST", "/api/v1/assistant/rule-from-text", R"({"text":"x","lang":"fr"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto r = h_.Call(row.method, row.path, row.body);
    EXPECT_EQ(r.status, 501) << r.body;
    EXPECT_EQ(Body(r)["error"], "not_available");
    EXPECT_EQ(Body(r)["message"], "l'assistant est désactivé (Paramètres › Assistant)");
  }
  SetEnabled(true);
  EXPECT_EQ(h_.Call("GET", "/api/v1/assistant/insights").status, 200);
}

TEST_F(AssistantRoutes, ServedOnTheRemoteListener) {
  ASSERT_TRUE(h_.home.settings->Update([](core::Settings& s) {
    s.api.remote.enabled = true;
    s.api.remote.bind_address = "127.0.0.1";
    s.api.remote.port = api::HeldPort().port();
    return core::Error();
  }));
  api::RemoteTesting::Apply(*h_.server);
  ASSERT_NE(h_.server->RemotePort(), 0);
  auto remote = [&](const std::string& method, const std::string& path, const std::string& token,
                    std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return api::Fetch({.method = method,
                       .url = fmt::format("https://127.0.0.1:{}{}", h_.server->RemotePort(), path),
                       .headers = headers,
                       .body = std::move(body),
                       .insecure = true});
  };
  ASSERT_EQ(
      h_.Call("POST", "/api/v1/remote/password", R"({"password":"correct horse battery"})").status,
      204);
  auto login = remote("POST", "/api/v1/auth/login", "", R"({"password":"correct horse battery"})");
  ASSERT_EQ(login.status, 200) << login.body << login.error;
  const std::string token = Body(login)["token"].get<std::string>();

  EXPECT_EQ(remote("GET", "/api/v1/assistant/insights", token).status, 200);
  auto unknown = remote("GET", "/api/v1/assistant/diagnose/nope", token);
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(Body(unknown)["message"], "task not found");
  auto search = remote("POST", "/api/v1/assistant/search", token, R"({"query":"failed videos"})");
  EXPECT_EQ(search.status, 200) << search.body;
  auto rule = remote("POST", "/api/v1/assistant/rule-from-text", token,
                     R"({"text":"put pdf files into Papers"})");
  EXPECT_EQ(rule.status, 200) << rule.body;
}

}  // namespace
}  // namespace dovrik::assistant
