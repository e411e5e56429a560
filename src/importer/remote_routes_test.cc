// The session import through the real API server's remote listener: a task folder outside the
// download folders is dropped there, with an error entry.
#include <gtest/gtest.h>

#include "api/remote_testing.h"
#include "api/server_testing.h"
#include "core/json.h"
#include "engine/engine_testing.h"
#include "importer/internal/module.h"

namespace dovrik::importer {
namespace {

TEST(RemoteListener, SessionImportKeepsToTheDownloadFolders) {
  engine::EngineHome home;
  home.OpenStore();
  home.StopMainQueue();
  auto e = home.NewEngine();
  ASSERT_TRUE(e->Start(core::Context::Background()));
  auto module = NewModule(e.get(), {});
  {
    api::ServerHome server(api::Options{.manager = e.get(), .modules = {module.get()}});
    ASSERT_TRUE(server.server);
    auto updated = server.home.settings->Update([](core::Settings& s) -> core::Result<void> {
      s.api.remote.enabled = true;
      s.api.remote.bind_address = "127.0.0.1";
      s.api.remote.port = api::HeldPort().port();
      return {};
    });
    ASSERT_TRUE(updated) << updated.error().Message();
    api::RemoteTesting::Apply(*server.server);
    ASSERT_NE(server.server->RemotePort(), 0);
    ASSERT_EQ(
        server.Call("POST", "/api/v1/remote/password", R"({"password":"correct horse battery"})")
            .status,
        204);
    auto remote = [&](const std::string& path, const std::string& token, std::string body) {
      std::vector<std::string> headers = {"Content-Type: application/json"};
      if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
      return api::Fetch(
          {.method = "POST",
           .url = fmt::format("https://127.0.0.1:{}{}", server.server->RemotePort(), path),
           .headers = headers,
           .body = std::move(body),
           .insecure = true});
    };
    api::FetchResult login =
        remote("/api/v1/auth/login", "", R"({"password":"correct horse battery"})");
    ASSERT_EQ(login.status, 200) << login.body << login.error;
    std::string token = core::Json::parse(login.body)["token"].get<std::string>();

    std::string inside = e->Status().Settings()->downloads.default_dir + "/sub";
    api::FetchResult imported =
        remote("/api/v1/session/import", token,
               R"({"version":1,"tasks":[{"url":"https://a.example/out","dir":"/etc"},
                   {"url":"https://a.example/in","dir":")" +
                   inside + R"("}]})");
    ASSERT_EQ(imported.status, 200) << imported.body << imported.error;
    core::Json body = core::Json::parse(imported.body);
    EXPECT_EQ(body["tasks"], 2);
    ASSERT_EQ(body["errors"].size(), 1u) << body.dump();
    EXPECT_EQ(body["errors"][0]["line"], 1);
    EXPECT_EQ(body["errors"][0]["text"], "/etc");
    EXPECT_EQ(body["errors"][0]["error"].get<std::string>().rfind(
                  "directory ignored (the default download directory is used): ", 0),
              0u);
    auto page = e->Tasks().ListTasks({});
    ASSERT_TRUE(page) << page.error().Message();
    for (const auto& t : page->tasks) {
      EXPECT_NE(t.dir, "/etc") << t.url;
    }
  }
  (void)e->Close();
}

}  // namespace
}  // namespace dovrik::importer
