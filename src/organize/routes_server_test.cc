// The organize routes on the real API server: the secure deletion answers on the loopback
// listener and is refused by the remote one before it runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/remote_testing.h"
#include "api/server_testing.h"
#include "core/json.h"
#include "engine/engine_testing.h"
#include "organize/internal/organize_testing.h"
#include "organize/internal/routes.h"
#include "organize/service.h"

namespace dovrik::organize {
namespace {

TEST(OrganizeServer, SecureDeleteIsLocalOnly) {
  engine::EngineHome home;
  home.StopMainQueue();
  auto e = home.NewEngine();
  ASSERT_TRUE(e->Start(testing::Bg()));
  auto svc = Service::New(Options{.settings = [&] { return e->Status().Settings(); },
                                  .store = home.store.get(),
                                  .manager = e.get(),
                                  .capabilities = &e->Hooks(),
                                  .outputs = &e->Contents(),
                                  .paths = home.paths})
                 .value();
  Routes routes(svc);
  api::ServerHome api(api::Options{.manager = e.get(), .modules = {&routes}});
  ASSERT_TRUE(api.server);
  auto updated = api.home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.api.remote.enabled = true;
    s.api.remote.bind_address = "127.0.0.1";
    s.api.remote.port = api::HeldPort().port();
    return {};
  });
  ASSERT_TRUE(updated) << updated.error().Message();
  api::RemoteTesting::Apply(*api.server);
  ASSERT_NE(api.server->RemotePort(), 0);
  ASSERT_EQ(
      api.Call("POST", "/api/v1/remote/password", R"({"password":"correct horse battery"})").status,
      204);
  auto remote = [&](const std::string& method, const std::string& path, const std::string& token,
                    std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return api::Fetch({.method = method,
                       .url = fmt::format("https://127.0.0.1:{}{}", api.server->RemotePort(), path),
                       .headers = headers,
                       .body = std::move(body),
                       .insecure = true});
  };
  api::FetchResult login =
      remote("POST", "/api/v1/auth/login", "", R"({"password":"correct horse battery"})");
  ASSERT_EQ(login.status, 200) << login.body << login.error;
  const std::string token = core::Json::parse(login.body)["token"].get<std::string>();

  auto task =
      e->Tasks().AddTask(testing::Bg(), {.url = "http://127.0.0.1:1/a.bin", .start = false});
  ASSERT_TRUE(task);
  const std::string body = core::Json{{"taskId", task->id}}.dump();
  EXPECT_EQ(remote("GET", "/api/v1/trash", token).status, 200);
  api::FetchResult refused = remote("POST", "/api/v1/files/secure-delete", token, body);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(core::Json::parse(refused.body)["message"],
            "forbidden: this endpoint is only available from the local machine");
  EXPECT_TRUE(e->Tasks().GetTask(task->id));
  EXPECT_EQ(e->Tasks().GetTask(task->id)->status, core::Status::kPaused);

  api::FetchResult local = api.Call("POST", "/api/v1/files/secure-delete", body);
  EXPECT_EQ(local.status, 204) << local.body;
  EXPECT_TRUE(e->Close());
}

}  // namespace
}  // namespace dovrik::organize
