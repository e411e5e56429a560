#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/engine_server_testing.h"
#include "api/settings_view.h"
#include "apiutil/testing/http_testing.h"
#include "config/json_tree.h"
#include "config/settings_tree.h"
#include "core/json.h"

namespace dovrik::api {
namespace {

// A call through the remote listener's access: the route's handler with a remote caller.
apiutil::MemoryResponse RemoteSettingsCall(const Server& server, const std::string& method,
                                           const std::string& path,
                                           std::optional<std::string> body = std::nullopt) {
  apiutil::MemoryRequest request;
  request.method = method;
  request.path = path;
  if (body) request.body.emplace(*body);
  request.access = apiutil::Access{.remote = true, .client = "remote", .session = "s1"};
  apiutil::MemoryResponse response;
  EXPECT_TRUE(ServerTesting::Serve(server, request, response)) << method << " " << path;
  return response;
}

struct SettingsAnswerError {
  std::string error, field, message;
};
SettingsAnswerError SettingsErrorOf(const std::string& body) {
  auto json = core::ParseJson(body);
  if (!json || !json->is_object()) return {};
  auto text = [&](const char* name) {
    return json->contains(name) ? (*json)[name].get<std::string>() : std::string();
  };
  return {text("error"), text("field"), text("message")};
}

config::JsonValue SettingsAnswerTree(const std::string& body) {
  auto tree = config::ParseJsonTree(body);
  EXPECT_TRUE(tree) << body;
  return tree.value_or(config::JsonValue());
}

// Settings that exercise the client view: a stored password hash, a manual proxy, an organize rule
// running a command, and free members whose numbers must keep their text.
void SeedSettings(EngineServerHome& h) {
  auto updated = h.home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.api.remote.password_hash = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA";
    s.network.proxy.mode = "manual";
    s.network.proxy.url = "http://127.0.0.1:3128";
    s.automation.allowed_commands = {
        core::CommandSpec{.id = "c1", .name = "c1", .path = "/bin/true"}};
    core::Rule rule;
    rule.id = "r1";
    rule.name = "run";
    rule.actions.post_actions = {
        core::RulePostAction{.type = "command", .params = {{"commandId", "c1"}}}};
    s.organize.rules = {rule};
    s.network.per_host_requests_per_sec = 2.5;
    s.torrent.seed_ratio = 1e3;
    s.ui["web"] = core::RawJson{R"({"zoom":1.0,"big":1e3,"tiny":1E-7,"list":[0.50,-0]})"};
    return {};
  });
  ASSERT_TRUE(updated) << core::ErrorText(updated);
}

TEST(SettingsRoutes, GetThenPutRoundTripsByteForByte) {
  EngineServerHome h;
  SeedSettings(h);
  FetchResult got = h.Call("GET", "/api/v1/settings");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_NE(got.body.find(R"("web":{"big":1e3,"list":[0.50,-0],"tiny":1E-7,"zoom":1.0})"),
            std::string::npos)
      << got.body;
  // Typed members are written the way the settings file writes them.
  EXPECT_NE(got.body.find(R"("perHostRequestsPerSec":2.5)"), std::string::npos);
  EXPECT_NE(got.body.find(R"("seedRatio":1000)"), std::string::npos);
  EXPECT_EQ(got.body.find("passwordHash"), std::string::npos);
  EXPECT_TRUE(
      SettingsAnswerTree(got.body).Find("api")->Find("remote")->Find("passwordSet")->boolean);

  FetchResult put = h.Call("PUT", "/api/v1/settings", got.body);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, got.body);
  EXPECT_EQ(h.Call("GET", "/api/v1/settings").body, got.body);

  // The same tree from another device: protected members and the rule's command sent back as
  // they were.
  apiutil::MemoryResponse remote =
      RemoteSettingsCall(*h.server, "PUT", "/api/v1/settings", got.body);
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_EQ(remote.body, got.body);

  core::Settings stored = h.home.settings->Get();
  EXPECT_EQ(stored.api.remote.password_hash, "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA");
  EXPECT_EQ(stored.network.proxy.url, "http://127.0.0.1:3128");
  EXPECT_EQ(stored.ui.at("web").text, R"({"big":1e3,"list":[0.50,-0],"tiny":1E-7,"zoom":1.0})");
}

TEST(SettingsRoutes, PasswordSetFollowsTheStoredHash) {
  EngineServerHome h;
  FetchResult got = h.Call("GET", "/api/v1/settings");
  ASSERT_EQ(got.status, 200);
  EXPECT_FALSE(
      SettingsAnswerTree(got.body).Find("api")->Find("remote")->Find("passwordSet")->boolean);
  // Sent as true, it is dropped: the hash stays as stored (none).
  FetchResult patched =
      h.Call("PATCH", "/api/v1/settings", R"({"api":{"remote":{"passwordSet":true}}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.body, got.body);
  EXPECT_TRUE(h.home.settings->Get().api.remote.password_hash.empty());
}

TEST(SettingsRoutes, AnswerWarnsWhileAProxyClosesBitTorrentsOtherRoutes) {
  EngineServerHome h;
  auto warnings = [](const std::string& body) {
    std::vector<std::string> out;
    const config::JsonValue tree = SettingsAnswerTree(body);
    if (const config::JsonValue* w = tree.Find("warnings")) {
      for (const config::JsonValue& v : w->array) out.push_back(v.text);
    }
    return out;
  };
  FetchResult on = h.Call("PATCH", "/api/v1/settings",
                          R"({"network":{"proxy":{"mode":"manual","url":"socks5://127.0.0.1:1080"}}})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(warnings(on.body), std::vector<std::string>{std::string(kTorrentProxyWarning)});
  EXPECT_EQ(warnings(h.Call("GET", "/api/v1/settings").body), warnings(on.body));
  // The read-only member is not stored when the answer comes back.
  FetchResult put = h.Call("PUT", "/api/v1/settings", on.body);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, on.body);
  FetchResult off = h.Call("PATCH", "/api/v1/settings", R"({"network":{"proxy":{"mode":"none"}}})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(warnings(off.body).empty()) << off.body;
}

TEST(SettingsRoutes, PutRefusals) {
  EngineServerHome h;
  core::Settings before = h.home.settings->Get();
  std::string current = h.Call("GET", "/api/v1/settings").body;
  config::JsonValue tree = SettingsAnswerTree(current);
  tree.Find("downloads")->object["maxActive"] = config::JsonValue::String("four");
  struct Row {
    const char* name;
    std::string body;
    int status;
    std::string field;
    std::string message;
  };
  const Row rows[] = {
      {"unknown top-level member", R"({"bogus":1})", 400, "bogus", "unknown field"},
      {"unknown nested member", R"({"downloads":{"maxActive":2,"speed":1}})", 400,
       "downloads.speed", "unknown field"},
      {"wrong type", config::DumpJsonTree(tree), 400, "downloads.maxActive",
       "expected a JSON number, got string"},
      {"not an object", "[]", 400, "body", "expected a JSON object"},
      {"not JSON", "{", 400, "body", ""},
      {"no body", "", 400, "body", ""},
      {"only white space", " \r\n\t ", 400, "body", "empty request body"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FetchResult r = h.Call("PUT", "/api/v1/settings", row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    SettingsAnswerError e = SettingsErrorOf(r.body);
    EXPECT_EQ(e.error, "invalid_input");
    EXPECT_EQ(e.field, row.field);
    if (!row.message.empty()) {
      EXPECT_EQ(e.message, row.message);
    }
  }
  EXPECT_EQ(h.home.settings->Get(), before);
}

TEST(SettingsRoutes, RemotePatchOfRemotePortIsRefused) {
  EngineServerHome h;
  const std::string patch = R"({"api":{"remote":{"port":9999}}})";
  apiutil::MemoryResponse remote =
      RemoteSettingsCall(*h.server, "PATCH", "/api/v1/settings", patch);
  EXPECT_EQ(remote.status, 403);
  SettingsAnswerError e = SettingsErrorOf(remote.body);
  EXPECT_EQ(e.error, "forbidden");
  EXPECT_EQ(e.field, "api.remote.port");
  EXPECT_EQ(e.message, "api.remote.port can only be changed from the local machine");
  EXPECT_EQ(h.home.settings->Get().api.remote.port, 9811);

  FetchResult local = h.Call("PATCH", "/api/v1/settings", patch);
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(SettingsAnswerTree(local.body).Find("api")->Find("remote")->Find("port")->text, "9999");
  EXPECT_EQ(h.home.settings->Get().api.remote.port, 9999);
}

TEST(SettingsRoutes, RemoteRefusalsStoreNothing) {
  EngineServerHome h;
  SeedSettings(h);
  core::Settings before = h.home.settings->Get();
  std::string current = h.Call("GET", "/api/v1/settings").body;
  config::JsonValue without_port = SettingsAnswerTree(current);
  without_port.Find("api")->object.erase("port");
  struct Row {
    const char* name;
    std::string method;
    std::string body;
    int status;
    std::string field;
    std::string message;
  };
  const Row rows[] = {
      {"put without api.port", "PUT", config::DumpJsonTree(without_port), 403, "api.port",
       "api.port can only be changed from the local machine"},
      {"patch that is a list", "PATCH", "[1,2]", 400, "body",
       "a settings patch must be a JSON object"},
      {"two protected members", "PATCH",
       R"({"general":{"clipboardMonitor":true},"media":{"ytDlpPath":"/tmp/x"}})", 403,
       "media.ytDlpPath", "media.ytDlpPath can only be changed from the local machine"},
      {"download folder", "PATCH", R"({"downloads":{"defaultDir":"/tmp/autostart"}})", 403,
       "downloads.defaultDir", "downloads.defaultDir can only be changed from the local machine"},
      {"a rule's command changed", "PATCH",
       R"({"organize":{"rules":[{"id":"r1","name":"run","actions":{"postActions":[{"type":"command","params":{"commandId":"c2"}}]}}]}})",
       403, "organize.rules[0].actions.postActions",
       "the \"command\" post action can only be configured from the local machine"},
      {"another proxy", "PATCH", R"({"network":{"proxy":{"url":"http://127.0.0.2:3128"}}})", 403,
       "network.proxy.url", "network.proxy.url can only be changed from the local machine"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    apiutil::MemoryResponse r =
        RemoteSettingsCall(*h.server, row.method, "/api/v1/settings", row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    SettingsAnswerError e = SettingsErrorOf(r.body);
    EXPECT_EQ(e.field, row.field);
    EXPECT_EQ(e.message, row.message);
  }
  EXPECT_EQ(h.home.settings->Get(), before);

  // What a remote caller may change still passes, beside protected members sent back unchanged.
  apiutil::MemoryResponse ok = RemoteSettingsCall(
      *h.server, "PATCH", "/api/v1/settings",
      R"({"downloads":{"maxActive":2},"network":{"dns":{"mode":"system"},"proxy":{"url":"http://127.0.0.1:3128"}}})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(h.home.settings->Get().downloads.max_active, 2);
}

// The organize section as JSON text, for comparisons that show what differs.
std::string OrganizeText(const core::Settings& s) {
  auto tree = config::ToTree(s);
  EXPECT_TRUE(tree) << core::ErrorText(tree);
  const config::JsonValue* organize = tree ? tree->Find("organize") : nullptr;
  return organize == nullptr ? std::string() : config::DumpJsonTree(*organize);
}

// The folders that remote adds and moves may use: a remote caller may send them back but not name
// new ones, by replacement or by patch; the local listener may.
TEST(SettingsRoutes, RemoteCallersKeepTheDownloadFolders) {
  EngineServerHome h;
  auto seeded = h.home.settings->Update([](core::Settings& s) -> core::Result<void> {
    core::Rule rule;
    rule.id = "sort";
    rule.name = "sort";
    rule.actions.dir = "/srv/sorted";
    rule.actions.post_actions = {
        core::RulePostAction{.type = "move", .params = {{"dir", "/srv/moved"}}},
        core::RulePostAction{.type = "notify"}};
    s.organize.rules = {rule};
    return {};
  });
  ASSERT_TRUE(seeded) << core::ErrorText(seeded);
  const core::Settings seed = h.home.settings->Get();
  ASSERT_GE(seed.organize.categories.size(), 2U);
  const size_t categories = seed.organize.categories.size();

  using Change = std::function<void(core::OrganizeSettings&)>;
  struct Row {
    const char* name;
    Change change;
    std::string field;  // "" when a remote caller may make the change
  };
  const std::vector<Row> rows = {
      {"category folder", [](auto& o) { o.categories[1].dir = "/home/u/.config/autostart"; },
       "organize.categories[1].dir"},
      {"category folder made relative", [](auto& o) { o.categories[0].dir = "Elsewhere"; },
       "organize.categories[0].dir"},
      {"new category with a folder",
       [](auto& o) {
         o.categories.push_back(
             core::Category{.id = "books", .name = "Books", .extensions = {"epub"}, .dir = "/x"});
       },
       fmt::format("organize.categories[{}].dir", categories)},
      {"category folder moved to another category",
       [](auto& o) { std::swap(o.categories[0].dir, o.categories[1].dir); },
       "organize.categories[0].dir"},
      {"rule folder", [](auto& o) { o.rules[0].actions.dir = "/home/u/.config/autostart"; },
       "organize.rules[0].actions.dir"},
      {"new rule with a folder",
       [](auto& o) {
         core::Rule rule = o.rules[0];
         rule.id = "copy";
         o.rules.push_back(rule);
       },
       "organize.rules[1].actions.dir"},
      {"move folder",
       [](auto& o) {
         o.rules[0].actions.post_actions[0].params["dir"] = "/home/u/.config/autostart";
       },
       "organize.rules[0].actions.postActions[0].params.dir"},
      {"new move action",
       [](auto& o) {
         o.rules[0].actions.post_actions.push_back(
             core::RulePostAction{.type = "move", .params = {{"dir", "/srv/other"}}});
       },
       "organize.rules[0].actions.postActions[2].params.dir"},
      {"unchanged folders beside other changes",
       [](auto& o) {
         o.categories[1].name = "Renamed";
         o.categories[0].extensions.push_back("xyz");
         o.rules[0].name = "renamed";
         o.rules[0].actions.post_actions.pop_back();
         o.by_domain = true;
       },
       ""},
      {"category removed", [](auto& o) { o.categories.pop_back(); }, ""},
      {"new category without a folder",
       [](auto& o) {
         o.categories.push_back(
             core::Category{.id = "books", .name = "Books", .extensions = {"epub"}});
       },
       ""},
      {"rule folder emptied", [](auto& o) { o.rules[0].actions.dir.clear(); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::Settings next = seed;
    row.change(next.organize);
    auto whole = ClientSettingsJSON(next);
    ASSERT_TRUE(whole) << core::ErrorText(whole);
    auto tree = config::ToTree(next);
    ASSERT_TRUE(tree) << core::ErrorText(tree);
    config::JsonValue patch = config::JsonValue::MakeObject();
    patch.object["organize"] = *tree->Find("organize");
    const std::pair<std::string, std::string> calls[] = {{"PUT", *whole},
                                                         {"PATCH", config::DumpJsonTree(patch)}};
    for (const auto& [method, body] : calls) {
      SCOPED_TRACE(method);
      apiutil::MemoryResponse r = RemoteSettingsCall(*h.server, method, "/api/v1/settings", body);
      if (row.field.empty()) {
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(OrganizeText(h.home.settings->Get()), OrganizeText(next));
      } else {
        EXPECT_EQ(r.status, 403) << r.body;
        SettingsAnswerError e = SettingsErrorOf(r.body);
        EXPECT_EQ(e.error, "forbidden");
        EXPECT_EQ(e.field, row.field);
        EXPECT_EQ(e.message, row.field + " can only be changed from the local machine");
        EXPECT_EQ(h.home.settings->Get(), seed);
        FetchResult local = h.Call(method, "/api/v1/settings", body);
        ASSERT_EQ(local.status, 200) << local.body;
        EXPECT_EQ(OrganizeText(h.home.settings->Get()), OrganizeText(next));
      }
      auto restored = h.home.settings->Replace(seed);
      ASSERT_TRUE(restored) << core::ErrorText(restored);
    }
  }
}

TEST(SettingsRoutes, ProxyCredentialsNeverReachTheSettings) {
  EngineServerHome h;
  core::Settings before = h.home.settings->Get();
  FetchResult r =
      h.Call("PATCH", "/api/v1/settings",
             R"({"network":{"proxy":{"mode":"manual","url":"socks5://bob:pw1@127.0.0.1:1080"}}})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(SettingsErrorOf(r.body).field, "network.proxy.url");
  EXPECT_EQ(r.body.find("pw1"), std::string::npos);
  EXPECT_EQ(h.home.settings->Get(), before);
}

TEST(SettingsRoutes, Reset) {
  EngineServerHome h;
  core::Settings defaults = h.home.settings->Defaults();
  auto changed = h.home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.downloads.max_active = 7;
    s.network.connect_timeout_sec = 99;
    return {};
  });
  ASSERT_TRUE(changed);

  FetchResult section = h.Call("POST", "/api/v1/settings/reset", R"({"section":"network"})");
  ASSERT_EQ(section.status, 200) << section.body;
  EXPECT_EQ(h.home.settings->Get().network, defaults.network);
  EXPECT_EQ(h.home.settings->Get().downloads.max_active, 7);

  for (auto [body, field, message] : {
           std::tuple<std::string, std::string, std::string>{
               R"({"section":"version"})", "section", "unknown settings section \"version\""},
           {R"({"section":"network","all":true})", "all", "unknown field"},
       }) {
    SCOPED_TRACE(body);
    FetchResult r = h.Call("POST", "/api/v1/settings/reset", body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(SettingsErrorOf(r.body).field, field);
    EXPECT_EQ(SettingsErrorOf(r.body).message, message);
  }
  EXPECT_EQ(h.home.settings->Get().downloads.max_active, 7);

  FetchResult all = h.Call("POST", "/api/v1/settings/reset");
  ASSERT_EQ(all.status, 200) << all.body;
  core::Settings reset = h.home.settings->Get();
  EXPECT_EQ(reset.downloads, defaults.downloads);
  EXPECT_EQ(all.body, h.Call("GET", "/api/v1/settings").body);
}

TEST(SettingsRoutes, ListenerFlags) {
  EngineServerHome h;
  struct Row {
    const char* method;
    const char* path;
    bool local;
  };
  const Row rows[] = {
      {"GET", "/api/v1/settings", false},        {"PUT", "/api/v1/settings", false},
      {"PATCH", "/api/v1/settings", false},      {"POST", "/api/v1/settings/reset", true},
      {"GET", "/api/v1/credentials", true},      {"POST", "/api/v1/credentials", true},
      {"PATCH", "/api/v1/credentials/c1", true}, {"DELETE", "/api/v1/credentials/c1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const Route* route = ServerTesting::FindRoute(*h.server, row.method, row.path);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->local, row.local);
  }
}

}  // namespace
}  // namespace dovrik::api
