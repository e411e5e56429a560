/*
 * Drives the update routes through a running API server, with a local server offering the feed.
 * The first test is one long sequence in which later steps depend on earlier ones: checks with a
 * good and a wrongly signed feed, status without a feed, the remote listener, then apply and
 * rollback. The second holds one apply open on a stalled download and sends another meanwhile.
 */
#include <gtest/gtest.h>

#include <thread>

#include "api/remote_testing.h"
#include "api/server_testing.h"
#include "core/json.h"
#include "updater/internal/install_testing.h"
#include "updater/updater.h"

namespace dovrik::updater {
namespace {

using testing::Entry;
using testing::InstallHome;
using testing::NewProgram;

core::Json Body(const api::FetchResult& r) { return core::Json::parse(r.body); }

TEST(UpdateRoutes, AnswerOnTheirListeners) {
  InstallHome home;
  home.OfferArchive("1.3.0", {Entry("dovrik", NewProgram("m"))});
  auto u = home.NewUpdater(home.InstallOptions());
  // The server borrows the updater by raw pointer, so u is declared first and outlives it.
  api::ServerHome api(api::Options{.modules = {u.get()}});
  ASSERT_TRUE(api.server);

  api::FetchResult check = api.Call("GET", "/api/v1/updates/check");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(Body(check)["latest"], "1.3.0");
  EXPECT_EQ(Body(check)["canApply"], true);

  // A rejected signature is a result, not a failed request.
  TestKey other = MakeTestKey();
  // The signature is well formed but made with a key the updater does not trust, so the check
  // fails on the key and not on the document's shape.
  home.Serve(
      SignFeed(R"({"version":"1.4.0","channel":"stable","publishedAt":"2026-03-01T10:00:00Z",)"
               R"("assets":[)" +
                   testing::AssetJSON("https://h/a.tar.gz") + "]}",
               other.private_pem)
          .value());
  api::FetchResult rejected = api.Call("GET", "/api/v1/updates/check");
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(Body(rejected)["signatureValid"], false);
  EXPECT_EQ(Body(rejected)["available"], false);
  // Evaluate does not run for a rejected feed, so nothing the feed claims, its version included,
  // reaches the answer.
  EXPECT_FALSE(Body(rejected).contains("latest"));
  EXPECT_NE(Body(rejected)["error"].get<std::string>().find("signature"), std::string::npos);

  // The status needs no feed, not even an address.
  home.Change([](core::Settings& s) { s.updates.feed_url = ""; });
  // Taken before the status call and compared after it, the count shows that Status sends no
  // request to the feed server.
  const size_t requests = home.server->Log().size();
  api::FetchResult status = api.Call("GET", "/api/v1/updates/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(Body(status)["current"], "1.2.0");
  EXPECT_EQ(Body(status)["autoCheck"], false);
  // The time comes from the checks above: Check records it before it verifies, so the rejected
  // feed counted too.
  EXPECT_TRUE(Body(status)["lastCheck"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(Body(status)["downloadDir"], home.paths.cache + "/updates");
  EXPECT_EQ(home.server->Log().size(), requests);
  api::FetchResult no_feed = api.Call("GET", "/api/v1/updates/check");
  EXPECT_EQ(no_feed.status, 400) << no_feed.body;

  // The remote listener serves the check only.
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
  const std::string token = Body(login)["token"].get<std::string>();
  // The feed address was cleared and the server still offers the wrongly signed feed, so both are
  // put back before the remote check.
  home.Change([&](core::Settings& s) { s.updates.feed_url = home.server->Url("/feed.json"); });
  home.OfferArchive("1.3.0", {Entry("dovrik", NewProgram("m"))});
  EXPECT_EQ(remote("GET", "/api/v1/updates/check", token).status, 200);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/updates/status"},
                                                        {"POST", "/api/v1/updates/apply"},
                                                        {"POST", "/api/v1/updates/rollback"}}) {
    SCOPED_TRACE(method + " " + path);
    // The token has just worked for the check, so 403 comes from the route being local, not from a
    // failed login.
    EXPECT_EQ(remote(method, path, token).status, 403);
  }
  // Applying keeps the old program under this name; its absence shows that the refused remote
  // apply installed nothing.
  EXPECT_FALSE(std::filesystem::exists(home.Main() + ".old"));

  // Apply, a refused second apply, then rollback.
  api::FetchResult applied = api.Call("POST", "/api/v1/updates/apply");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(Body(applied)["applied"], true);
  EXPECT_EQ(Body(applied)["replaced"], core::Json::array({home.Main()}));
  // The feed still offers 1.3.0, which is now in place although 1.2.0 keeps running, so applying
  // it again is a conflict.
  api::FetchResult again = api.Call("POST", "/api/v1/updates/apply");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(Body(again)["message"].get<std::string>().find("already installed"), std::string::npos);
  api::FetchResult rolled = api.Call("POST", "/api/v1/updates/rollback");
  ASSERT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_EQ(Body(rolled)["restored"], core::Json::array({home.Main()}));
  EXPECT_EQ(Body(rolled)["restartRequired"], true);
  // The first rollback used the backup up, so there is nothing left to restore.
  EXPECT_EQ(api.Call("POST", "/api/v1/updates/rollback").status, 409);
}

TEST(UpdateRoutes, ASecondApplyWhileOneRunsIsAConflict) {
  InstallHome home;
  home.OfferArchive("1.3.0", {Entry("dovrik", NewProgram("m"))});
  ASSERT_TRUE(home.server->UpdateRoute("/asset", {{"stall_after", 10}}));
  auto options = home.InstallOptions();
  // The first apply hangs for this long once the asset stalls, which gives the second request time
  // to arrive while it still runs.
  options.stall_timeout = std::chrono::seconds(10);
  auto u = home.NewUpdater(options);
  api::ServerHome api(api::Options{.modules = {u.get()}});
  api::FetchResult first;
  std::thread applying([&] { first = api.Call("POST", "/api/v1/updates/apply"); });
  // The asset request proves that the first apply is under way; without this wait the second could
  // get in first.
  ASSERT_TRUE(home.server->WaitForRequests("/asset", 1, std::chrono::seconds(30)));
  api::FetchResult second = api.Call("POST", "/api/v1/updates/apply");
  // The other thread writes first, so it is read after the join.
  applying.join();
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(Body(second)["message"], "conflict: an update is already being applied");
  EXPECT_EQ(first.status, 502) << first.body;  // the stalled download: a task error
  EXPECT_TRUE(home.NoStaging());
}

}  // namespace
}  // namespace dovrik::updater
