// The plugin routes on the real API server: bodies, statuses, and the remote listener's refusal of
// the five local routes.
#include <gtest/gtest.h>

#include "api/server_testing.h"
#include "core/json.h"
#include "plugin/internal/plugin_testing.h"

namespace dovrik::plugin {
namespace {

using testing::HostHome;
using testing::Runtime;

class PluginRoutes : public ::testing::Test {
 protected:
  void Mount() {
    host_ = home_.NewHost();
    ASSERT_TRUE(host_);
    api_ = std::make_unique<api::ServerHome>(api::Options{.modules = {host_.get()}});
    ASSERT_TRUE(api_->server);
  }
  api::FetchResult Call(const std::string& method, const std::string& path,
                        std::optional<std::string> body = std::nullopt) {
    return api_->Call(method, path, std::move(body));
  }

  HostHome home_;
  std::shared_ptr<Host> host_;
  std::unique_ptr<api::ServerHome> api_;
};

TEST_F(PluginRoutes, AnEmptyFolderListsNothing) {
  Mount();
  api::FetchResult r = Call("GET", "/api/v1/plugins");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
}

TEST_F(PluginRoutes, AnswersEachOperationWithItsStatusAndBody) {
  home_.folder.Add("demo", Runtime::kPython, {"notify", "resolve"});
  home_.folder.Write("broken/plugin.json",
                     R"({"id":"broken","name":"B","version":"1","entry":"x"})");
  home_.folder.Add("gone", Runtime::kPython);
  Mount();
  api::FetchResult list = Call("GET", "/api/v1/plugins");
  ASSERT_EQ(list.status, 200);
  core::Json items = core::Json::parse(list.body);
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) {
    EXPECT_TRUE(item["permissions"].is_array());
    EXPECT_TRUE(item["granted"].is_array());
    EXPECT_TRUE(item["provides"]["schemes"].is_array());
  }

  struct Case {
    std::string name, method, path;
    std::optional<std::string> body;
    int status;
    std::string error, message, field;
  } cases[] = {
      {"enable broken",
       "POST",
       "/api/v1/plugins/broken/enable",
       {},
       409,
       "invalid_state",
       "invalid state for this operation: plugin broken is invalid: version \"1\" is not a "
       "semantic version (x.y.z)"},
      {"disable broken", "POST", "/api/v1/plugins/broken/disable", {}, 204},
      {"enable unknown",
       "POST",
       "/api/v1/plugins/nope/enable",
       {},
       404,
       "not_found",
       "plugin \"nope\": not found"},
      {"bad body, unknown id", "PUT", "/api/v1/plugins/nope/permissions", R"({"granted":[],"x":1})",
       400, "invalid_input", "", "body"},
      {"missing body",
       "PUT",
       "/api/v1/plugins/demo/permissions",
       {},
       400,
       "invalid_input",
       "missing request body",
       "body"},
      {"empty body", "PUT", "/api/v1/plugins/demo/permissions", "  ", 400, "invalid_input",
       "empty request body", "body"},
      {"good body, unknown id", "PUT", "/api/v1/plugins/nope/permissions", R"({"granted":[]})", 404,
       "not_found", "plugin \"nope\": not found"},
      {"reserved scheme", "PUT", "/api/v1/plugins/demo/permissions",
       R"({"granted":["protocol:https"]})", 400, "invalid_input",
       "scheme \"https\" is handled by Dovrik and cannot be claimed", "granted"},
      {"not requested", "PUT", "/api/v1/plugins/demo/permissions", R"({"granted":["postprocess"]})",
       400, "invalid_input", "plugin demo does not request the \"postprocess\" permission",
       "granted"},
      {"grant", "PUT", "/api/v1/plugins/demo/permissions", R"({"granted":["resolve","notify"]})",
       204},
      {"enable", "POST", "/api/v1/plugins/demo/enable", {}, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::FetchResult r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.empty()) {
      EXPECT_EQ(r.body, "");
      continue;
    }
    core::Json body = core::Json::parse(r.body);
    EXPECT_EQ(body["error"], c.error);
    if (!c.message.empty()) {
      EXPECT_EQ(body["message"], c.message);
    }
    if (!c.field.empty()) {
      EXPECT_EQ(body["field"], c.field);
    }
  }
  EXPECT_EQ(home_.manager->Get().plugins.granted.at("demo"),
            (std::vector<std::string>{"notify", "resolve"}));
  // A refused grant changed nothing stored.
  EXPECT_EQ(Call("PUT", "/api/v1/plugins/demo/permissions", R"({"granted":["bogus"]})").status,
            400);
  EXPECT_EQ(home_.manager->Get().plugins.granted.at("demo"),
            (std::vector<std::string>{"notify", "resolve"}));
  for (std::string body : {"{}", R"({"granted":null})"}) {
    EXPECT_EQ(Call("PUT", "/api/v1/plugins/demo/permissions", body).status, 204);
    EXPECT_FALSE(home_.manager->Get().plugins.granted.contains("demo"));
  }

  api::FetchResult never_ran = Call("GET", "/api/v1/plugins/gone/log");
  ASSERT_EQ(never_ran.status, 200);
  EXPECT_EQ(never_ran.body, "{\"lines\":null}\n");
  core::Json broken_log = core::Json::parse(Call("GET", "/api/v1/plugins/broken/log").body);
  ASSERT_EQ(broken_log["lines"].size(), 2u);  // the load error, then the disable above
  EXPECT_NE(broken_log["lines"][1].get<std::string>().find("[host] disabled"), std::string::npos);
  EXPECT_NE(broken_log["lines"][0].get<std::string>().find("[host] invalid plugin: "),
            std::string::npos);

  home_.Allow("gone");
  auto running = host_->Get("gone")->Ensure(testing::Bounded());
  ASSERT_TRUE(running) << running.error().Message();
  std::filesystem::remove_all(home_.folder.Root() + "/gone");
  api::FetchResult reload = Call("POST", "/api/v1/plugins/reload");
  ASSERT_EQ(reload.status, 200) << reload.body;
  core::Json after = core::Json::parse(reload.body);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["id"], "broken");
  EXPECT_EQ(after[1]["id"], "demo");
  EXPECT_TRUE(running->process->Exited());

  ASSERT_TRUE(host_->Close());
  api::FetchResult closed = Call("POST", "/api/v1/plugins/reload");
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(core::Json::parse(closed.body)["message"], "engine closed");
}

TEST_F(PluginRoutes, TheRemoteListenerRefusesTheLocalRoutesAndChangesNothing) {
  home_.folder.Add("demo", Runtime::kPython, {"notify"});
  Mount();
  api::RemoteLogin remote(*api_);
  ASSERT_FALSE(remote.token.empty());
  api::FetchResult list = remote.Call("GET", "/api/v1/plugins");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, Call("GET", "/api/v1/plugins").body);
  struct Route {
    std::string method, path;
    std::optional<std::string> body;
  } routes[] = {{"POST", "/api/v1/plugins/demo/enable"},
                {"POST", "/api/v1/plugins/demo/disable"},
                {"PUT", "/api/v1/plugins/demo/permissions", R"({"granted":["notify"]})"},
                {"POST", "/api/v1/plugins/reload"},
                {"GET", "/api/v1/plugins/demo/log"}};
  for (const Route& route : routes) {
    SCOPED_TRACE(route.method + " " + route.path);
    api::FetchResult r = remote.Call(route.method, route.path, route.body);
    EXPECT_EQ(r.status, 403) << r.body;
  }
  core::PluginSettings stored = home_.manager->Get().plugins;
  EXPECT_TRUE(stored.enabled.empty());
  EXPECT_TRUE(stored.granted.empty());
  auto log = host_->Log("demo");
  ASSERT_TRUE(log);
  EXPECT_FALSE(*log);
}

}  // namespace
}  // namespace dovrik::plugin
