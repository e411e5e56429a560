// The assistant routes on the real API server over a real engine and store, on the local
// listener and on the remote one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include "api/engine_server_testing.h"
#include "api/remote_testing.h"
#include "assistant/service.h"
#include "core/json.h"
#include "netx/factory.h"
#include "netx/sysproxy.h"
#include "support/http_test_server.h"

namespace dovrik::assistant {
namespace {

// With exceptions off, text that is not JSON gives a value for which is_object() is false, instead
// of ending the test with a throw.
core::Json Body(const api::FetchResult& r) {
  return core::Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
}

// Returns the raw text, so that a comparison before and after notices a rewrite even where the
// parsed settings would be equal. A file that cannot be opened gives "".
std::string SettingsFileText(const config::Paths& paths) {
  std::ifstream in(paths.SettingsFile());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AssistantRoutes : public ::testing::Test {
 protected:
  // The callback builds the factory and the service from the engine and the settings manager it is
  // handed, then returns the service as the module to serve. It also reads h_.home.logger while h_
  // is being set up, so home must be ready before the callback runs.
  AssistantRoutes()
      : h_({}, {}, true, [this](engine::Engine& e, config::Manager& m) {
          // Settings are fetched through a callback on each use and not copied once, which is why
          // a test can change them while the server runs. NoSystemProxy keeps the proxy of the
          // host machine out of the test.
          factory_ = netx::NewFactory(
              {.settings = [&m] { return std::make_shared<const core::Settings>(m.Get()); },
               .version = "test",
               .load_system_proxy = netx::NoSystemProxy});
          svc_ = Service::New({.manager = &e,
                               .settings = [&m] { return m.Get(); },
                               .http = factory_,
                               .logger = h_.home.logger})
                     .value();
          return std::vector<apiutil::Module*>{svc_.get()};
        }) {}

  // The server goes first, then what its routes use, then the settings they read.
  ~AssistantRoutes() override {
    // Members are destroyed in reverse order of declaration, so without these lines h_ would go
    // first, while svc_ and factory_ still hold callbacks into its settings manager.
    if (h_.server) (void)h_.server->Close();
    svc_.reset();
    factory_.reset();
  }

  // A failed ASSERT in a helper returns from the helper alone: the failure is recorded, but the
  // calling test goes on.
  void SetEnabled(bool enabled) {
    ASSERT_TRUE(h_.home.settings->Update([&](core::Settings& s) -> core::Result<void> {
      s.assistant.enabled = enabled;
      return {};
    }));
  }

  // The route table of the local listener; every route is also served remotely.
  void ExpectRoutesOnBothListeners() {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/v1/assistant/diagnose/{taskId}"},
             {"GET", "/api/v1/assistant/insights"},
             {"POST", "/api/v1/assistant/search"},
             {"POST", "/api/v1/assistant/rule-from-text"},
             {"GET", "/api/v1/assistant/status"}}) {
      // Routes are looked up by the registered pattern, so the {taskId} placeholder is written
      // literally.
      const api::Route* found = api::ServerTesting::FindRoute(*h_.server, method, path);
      ASSERT_NE(found, nullptr) << method << " " << path;
      // A route marked local would be missing from the remote listener.
      EXPECT_FALSE(found->local) << path;
    }
  }

  std::shared_ptr<netx::Factory> factory_;
  std::shared_ptr<Service> svc_;  // outlives the server
  // Declared last, so that factory_ and svc_ are already constructed when the callback passed to
  // h_ assigns them.
  api::EngineServerHome h_;
};

// The routes in the order they are registered, and on which listeners.
struct RecordingRouter final : apiutil::Router {
  // Drops the handler and keeps "METHOD pattern", which is enough to compare a route table.
  void Handle(std::string_view method, std::string_view pattern, apiutil::Handler) override {
    routes.push_back(std::string(method) + " " + std::string(pattern));
  }
  void HandleLocal(std::string_view method, std::string_view pattern, apiutil::Handler) override {
    // The prefix makes a route registered for the local listener alone fail the comparison with
    // the plain entries.
    routes.push_back("local " + std::string(method) + " " + std::string(pattern));
  }
  std::vector<std::string> routes;
};

TEST(AssistantRouteTable, InOrderOnBothListeners) {
  // Settings are the one dependency given, since this test registers the handlers but does not
  // call them.
  auto svc = Service::New({.settings = [] { return core::Settings{}; }}).value();
  RecordingRouter router;
  svc->RegisterRoutes(router);
  // Comparing the whole vector catches a missing, an extra and a reordered route alike.
  EXPECT_EQ(router.routes, (std::vector<std::string>{
                               "GET /api/v1/assistant/diagnose/{taskId}",
                               "GET /api/v1/assistant/insights",
                               "POST /api/v1/assistant/search",
                               "POST /api/v1/assistant/rule-from-text",
                               "POST /api/v1/assistant/chat",
                               "GET /api/v1/assistant/status",
                           }));
}

TEST_F(AssistantRoutes, AnswerTheFourOperations) {
  ExpectRoutesOnBothListeners();
  // The single task in the store: the search below must find exactly this one, and the insights
  // must list no duplicates.
  auto added = h_.engine->Tasks().AddTask(core::Context::Background(),
                                          {.url = "https://example.com/papers/report.pdf"});
  ASSERT_TRUE(added) << core::ErrorText(added);

  auto diagnosis = h_.Call("GET", "/api/v1/assistant/diagnose/" + added->id + "?lang=fr");
  ASSERT_EQ(diagnosis.status, 200) << diagnosis.body;
  EXPECT_FALSE(Body(diagnosis)["title"].get<std::string>().empty());

  // An id that does not exist gives a 404 whose message follows the lang of the URL.
  auto unknown = h_.Call("GET", "/api/v1/assistant/diagnose/nope?lang=fr");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(Body(unknown)["error"], "not_found");
  EXPECT_EQ(Body(unknown)["message"], "tâche introuvable");

  auto insights = h_.Call("GET", "/api/v1/assistant/insights");
  ASSERT_EQ(insights.status, 200) << insights.body;
  EXPECT_EQ(Body(insights)["duplicates"], core::Json::array());

  // The URL asks for English and the body for French, over a French query. The member x is unknown
  // to the search body and must be ignored, not refused.
  auto search = h_.Call("POST", "/api/v1/assistant/search?lang=en",
                        R"({"query":"fichiers pdf en file d'attente","lang":"fr","x":[1]})");
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_EQ(Body(search)["tasks"]["total"], 1);
  EXPECT_EQ(Body(search)["tasks"]["tasks"][0]["id"], added->id);
  // Either sign that "pdf" was understood is enough: the word in the explanation or the extension
  // in the filter.
  EXPECT_TRUE(Body(search)["explanation"].get<std::string>().find("PDF") != std::string::npos ||
              Body(search)["filter"]["exts"] == core::Json::array({"pdf"}))
      << search.body;

  auto rule = h_.Call("POST", "/api/v1/assistant/rule-from-text",
                      R"({"text":"put pdf files into Documents/Papers"})");
  ASSERT_EQ(rule.status, 200) << rule.body;
  // "pdf files" must become an extension criterion, without the leading dot.
  EXPECT_EQ(Body(rule)["rule"]["match"]["extensions"], core::Json::array({"pdf"}));
  EXPECT_FALSE(Body(rule)["explanation"].get<std::string>().empty());
}

TEST_F(AssistantRoutes, BadInputGetsAClearAnswerAndChangesNothing) {
  auto added =
      h_.engine->Tasks().AddTask(core::Context::Background(), {.url = "https://example.com/a"});
  ASSERT_TRUE(added) << core::ErrorText(added);
  // Taken after the task is added and before the first bad request, so a later difference can come
  // from the requests alone.
  const std::string settings_before = SettingsFileText(h_.home.paths);
  // Repeats the English text of the route's message, so the two must change together.
  const std::string sentence = "the request body is not valid JSON for this operation";
  // The rows separate three outcomes: a missing or empty body reaches the operation and is refused
  // on "query" or "text", a body that does not decode is refused on "body", and an unknown task
  // gives 404 with no field.
  struct Row {
    const char* name;
    std::string method, path;
    // nullopt sends no body at all, while "" sends an empty one. Both must give the same answer.
    std::optional<std::string> body;
    int status;
    std::string field;
    // An empty message accepts whatever text comes back. The nine MiB row stops after the opening
    // parenthesis, which leaves the reason for the refusal open.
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
    // Asserted first because value() below needs an object and throws on other JSON types.
    ASSERT_TRUE(body.is_object()) << r.body;
    // A missing field reads as "", so rows with an empty field also accept an answer that has
    // none.
    EXPECT_EQ(body.value("field", ""), row.field) << r.body;
    EXPECT_TRUE(body.value("message", "").starts_with(row.message)) << r.body;
  }
  // None of the refused requests may have written the settings, added a task or removed the
  // existing one.
  EXPECT_EQ(SettingsFileText(h_.home.paths), settings_before);
  auto page = h_.engine->Tasks().ListTasks({});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 1);
  EXPECT_TRUE(h_.engine->Tasks().GetTask(added->id));
}

TEST_F(AssistantRoutes, TurnedOffAnswers501InTheRequestsLanguage) {
  // From here the switch is off. The diagnose row uses an id that does not exist and must still
  // get 501 and not 404, so the switch has to be checked before the lookup.
  SetEnabled(false);
  struct Row {
    std::string method, path;
    // The first three rows give the language in the URL and the last one in its body alone. The
    // same French message is expected from both.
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
  // The status still answers.
  auto status = h_.Call("GET", "/api/v1/assistant/status?lang=fr");
  EXPECT_EQ(status.status, 200) << status.body;
  // The whole object is compared, so an added member fails the test too.
  EXPECT_EQ(Body(status), core::Json::parse(R"({"local":false,"provider":"none",
      "configured":false,"reason":"provider_none"})"));
  // Turning the assistant on again must work on the running server, with no restart.
  SetEnabled(true);
  EXPECT_EQ(h_.Call("GET", "/api/v1/assistant/insights").status, 200);
}

TEST_F(AssistantRoutes, TheChat) {
  // The URL says English and the body French: the French greeting shows that the body's lang wins.
  auto hello =
      h_.Call("POST", "/api/v1/assistant/chat?lang=en", R"({"message":"bonjour","lang":"fr"})");
  ASSERT_EQ(hello.status, 200) << hello.body;
  EXPECT_TRUE(Body(hello)["reply"].get<std::string>().starts_with("Bonjour ! Je suis"));
  EXPECT_EQ(Body(hello)["provider"], "local");
  EXPECT_EQ(Body(hello)["usedLLM"], false);
  // The note appears when the local assistant stands in for a failed model, as further down, and
  // must be absent from an ordinary local answer.
  EXPECT_FALSE(Body(hello).contains("note"));
  // The blank row shows that white space counts as no message, and the long row has 4001
  // characters, one above the limit. Bytes that are not UTF-8 are refused by the decoder, hence on
  // "body" and not on "message".
  struct Row {
    const char* name;
    std::string body;
    int status;
    std::string field, message;
  } rows[] = {
      {"empty message", R"({"message":""})", 400, "message", "type a question"},
      {"blank message", R"({"message":"  \n "})", 400, "message", "type a question"},
      {"too long", R"({"message":")" + std::string(4001, 'a') + R"("})", 400, "message",
       "the message is too long (at most 4000 characters)"},
      {"invalid UTF-8", "{\"message\":\"\xff\xfe\"}", 400, "body",
       "the request body is not valid JSON for this operation (invalid JSON: "},
      {"unknown task", R"({"message":"why?","taskId":"nothing-here"})", 404, "", "task not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = h_.Call("POST", "/api/v1/assistant/chat", row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(Body(r).value("field", ""), row.field);
    EXPECT_TRUE(Body(r).value("message", "").starts_with(row.message)) << r.body;
  }

  // A failing language model: answered locally while the local assistant is on, 502 when off.
  auto started = testsupport::HTTPTestServer::Start();
  // Asserted before the dereference below, which needs a started server.
  ASSERT_TRUE(started) << started.error().Message();
  auto& llm = **started;
  (void)llm.SetRoute({{"path", "/api/chat"}, {"status", 503}});
  // Points the assistant at the test server, whose chat route answers 503, so the model fails in a
  // known way.
  ASSERT_TRUE(h_.home.settings->Update([&](core::Settings& s) -> core::Result<void> {
    s.assistant.provider = "ollama";
    s.assistant.consent = true;
    s.assistant.endpoint = llm.Origin();
    return {};
  }));
  auto fallback = h_.Call("POST", "/api/v1/assistant/chat", R"({"message":"merci"})");
  ASSERT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_EQ(Body(fallback)["note"],
            "Ollama could not answer (HTTP 503); here is the answer of the local assistant.");
  // With the local assistant off nothing can stand in for the model, so the same message now gets
  // the 502 of HandleChat.
  SetEnabled(false);
  auto failed = h_.Call("POST", "/api/v1/assistant/chat", R"({"message":"merci"})");
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(Body(failed), core::Json::parse(R"({"error":"provider_error","message":
      "Ollama could not answer (HTTP 503), and the local assistant is turned off."})"));
  // The local assistant is still off from the step above. Without a provider as well, the answer
  // is the ordinary 501 and no longer a provider failure.
  ASSERT_TRUE(h_.home.settings->Update([&](core::Settings& s) -> core::Result<void> {
    s.assistant.provider = "none";
    return {};
  }));
  auto off = h_.Call("POST", "/api/v1/assistant/chat?lang=fr", R"({"message":"bonjour"})");
  EXPECT_EQ(off.status, 501) << off.body;
  EXPECT_EQ(Body(off)["message"], "l'assistant est désactivé (Paramètres › Assistant)");
}

TEST_F(AssistantRoutes, ServedOnTheRemoteListener) {
  // The remote listener is configured in the settings first and started by Apply afterwards. Until
  // then there is no remote port to call.
  ASSERT_TRUE(h_.home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.api.remote.enabled = true;
    s.api.remote.bind_address = "127.0.0.1";
    s.api.remote.port = api::HeldPort().port();
    return {};
  }));
  api::RemoteTesting::Apply(*h_.server);
  // Zero would mean that the listener did not start, and the URLs below would be useless.
  ASSERT_NE(h_.server->RemotePort(), 0);
  auto remote = [&](const std::string& method, const std::string& path, const std::string& token,
                    std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> headers;
    // The login request has no token yet and passes "", which leaves the header out.
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return api::Fetch({.method = method,
                       .url = fmt::format("https://127.0.0.1:{}{}", h_.server->RemotePort(), path),
                       .headers = headers,
                       .body = std::move(body),
                       .insecure = true});
  };
  // The password is set through the local listener and must exist before the remote login can
  // succeed.
  ASSERT_EQ(
      h_.Call("POST", "/api/v1/remote/password", R"({"password":"correct horse battery"})").status,
      204);
  auto login = remote("POST", "/api/v1/auth/login", "", R"({"password":"correct horse battery"})");
  ASSERT_EQ(login.status, 200) << login.body << login.error;
  const std::string token = Body(login)["token"].get<std::string>();

  EXPECT_EQ(remote("GET", "/api/v1/assistant/insights", token).status, 200);
  auto unknown = remote("GET", "/api/v1/assistant/diagnose/nope", token);
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  // No language is given here, so the message comes back in English.
  EXPECT_EQ(Body(unknown)["message"], "task not found");
  auto search = remote("POST", "/api/v1/assistant/search", token, R"({"query":"failed videos"})");
  EXPECT_EQ(search.status, 200) << search.body;
  auto rule = remote("POST", "/api/v1/assistant/rule-from-text", token,
                     R"({"text":"put pdf files into Papers"})");
  EXPECT_EQ(rule.status, 200) << rule.body;
  EXPECT_EQ(remote("GET", "/api/v1/assistant/status", token).status, 200);
}

}  // namespace
}  // namespace dovrik::assistant
