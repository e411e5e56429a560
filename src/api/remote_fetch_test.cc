// What a remote session has the daemon fetch, over the real remote listener and a real engine that
// downloads with the real HTTP client: nothing on this machine or its link-local network, neither
// as given, nor through a redirect, nor through a name that resolves here only when the task
// connects. Every server is on loopback; 127.0.0.2 stands for another machine
// (netx::testing::SetOtherMachine).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/engine_server_testing.h"
#include "api/remote_testing.h"
#include "core/json.h"
#include "core/meta_keys.h"
#include "netx/own_machine.h"
#include "netx/peers_testing.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::api {
namespace {

constexpr char kRefusal[] =
    "forbidden: only the local machine can have a link to this machine or its link-local network "
    "fetched";

class RemoteFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto here = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(here) << here.error().Message();
    here_ = std::move(*here);
    auto other = testsupport::HTTPTestServer::Start({.host = "127.0.0.2"});
    ASSERT_TRUE(other) << other.error().Message();
    other_ = std::move(*other);
    for (auto* srv : {here_.get(), other_.get()}) {
      ASSERT_TRUE(srv->SetRoute({{"path", "/a.bin"}, {"body", "only for this machine"}}));
    }
    ASSERT_TRUE(other_->SetRoute({{"path", "/go"}, {"redirect", here_->Url("/a.bin")}}));
    static const netx::IP kOther = netx::IP::V4(127, 0, 0, 2);
    netx::testing::SetOtherMachine(&kOther);

    h_ = std::make_unique<EngineServerHome>(Options{}, engine::Options{}, /*stop_main=*/false,
                                            nullptr, /*real_http=*/true);
    ASSERT_TRUE(h_->server);
    ASSERT_TRUE(h_->home.settings->Update([this](core::Settings& s) -> core::Result<void> {
      s.network.proxy.mode = proxy_url_.empty() ? "none" : "manual";
      s.network.proxy.url = proxy_url_;
      s.downloads.auto_start = true;
      if (dns_port_ != 0) {
        s.network.dns = {.mode = "custom", .servers = {fmt::format("127.0.0.1:{}", dns_port_)}};
      }
      return {};
    }));
    token_ = EnableRemoteLogin(*h_);
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    h_.reset();
    netx::testing::SetOtherMachine(nullptr);
  }

  FetchResult Remote(const std::string& method, const std::string& path, const std::string& body) {
    return RemoteCall(*h_, method, path, token_, body);
  }
  // The task once it has completed or failed.
  core::Json Settled(const std::string& id) { return SettledTask(*h_, id); }
  // The other machine's file is fetched for a remote session, its redirect to this machine is
  // refused: the id of the refused task.
  std::string FetchOtherThenRedirectHere() {
    FetchResult allowed = Remote("POST", "/api/v1/tasks",
                                 fmt::format(R"({{"url":"{}"}})", other_->Url("/a.bin")));
    EXPECT_EQ(allowed.status, 201) << allowed.body;
    if (allowed.status != 201) return "";
    core::Json done = Settled(core::Json::parse(allowed.body)["id"]);
    EXPECT_EQ(done["status"], "completed") << done.dump();

    FetchResult added =
        Remote("POST", "/api/v1/tasks", fmt::format(R"({{"url":"{}"}})", other_->Url("/go")));
    EXPECT_EQ(added.status, 201) << added.body;
    if (added.status != 201) return "";
    std::string id = core::Json::parse(added.body)["id"];
    ExpectRefused(Settled(id));
    EXPECT_TRUE(here_->Log("/a.bin").empty());
    return id;
  }
  // A failed task that holds nothing of the answer.
  void ExpectRefused(const core::Json& task) {
    EXPECT_EQ(task["status"], "failed") << task.dump();
    EXPECT_EQ(task["error"]["kind"], "forbidden");
    EXPECT_EQ(task["error"]["retryable"], false);
    EXPECT_EQ(fmt::format("forbidden: {}", task["error"]["message"].get<std::string>()), kRefusal);
    EXPECT_FALSE(task.contains("sha256")) << task.dump();
    EXPECT_EQ(task["downloaded"], 0);
    EXPECT_EQ(task["meta"][core::meta::kRemoteCaller], "1");
  }

  int dns_port_ = 0;      // a custom DNS server on 127.0.0.1 when set
  std::string proxy_url_;  // the proxy of the settings when set
  std::unique_ptr<testsupport::HTTPTestServer> here_, other_;
  std::unique_ptr<EngineServerHome> h_;
  std::string token_;
};

TEST_F(RemoteFetch, LinksToThisMachineAreRefusedAtOnce) {
  const std::string here = here_->Url("/a.bin");
  const std::string other = other_->Url("/a.bin");
  struct Row {
    std::string method, path, body;
  } rows[] = {
      {"POST", "/api/v1/tasks", fmt::format(R"({{"url":"{}"}})", here)},
      {"POST", "/api/v1/tasks", R"({"url":"http://169.254.169.254/latest/meta-data/"})"},
      {"POST", "/api/v1/tasks", fmt::format(R"({{"url":"{}","mirrors":["{}"]}})", other, here)},
      {"POST", "/api/v1/tasks",
       fmt::format(R"({{"url":"{}","options":{{"proxy":"http://127.0.0.1:{}"}}}})", other,
                   here_->Port())},
      {"POST", "/api/v1/tasks/batch",
       fmt::format(R"({{"items":[{{"url":"{}"}},{{"url":"{}"}}]}})", other, here)},
      {"POST", "/api/v1/probe", fmt::format(R"({{"url":"{}"}})", here)},
      {"POST", "/api/v1/network/diagnose", fmt::format(R"({{"url":"{}"}})", here)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    FetchResult got = Remote(row.method, row.path, row.body);
    EXPECT_EQ(got.status, 403) << got.body;
    EXPECT_EQ(core::Json::parse(got.body)["message"], kRefusal);
  }
  // A task added here and changed remotely to point here.
  FetchResult added = h_->Call("POST", "/api/v1/tasks",
                               fmt::format(R"({{"url":"{}","start":false}})", other));
  ASSERT_EQ(added.status, 201) << added.body;
  std::string id = core::Json::parse(added.body)["id"];
  FetchResult patched =
      Remote("PATCH", "/api/v1/tasks/" + id, fmt::format(R"({{"url":"{}"}})", here));
  EXPECT_EQ(patched.status, 403) << patched.body;
  EXPECT_TRUE(here_->Log("/a.bin").empty());
  FetchResult list = h_->Call("GET", "/api/v1/tasks");
  EXPECT_EQ(core::Json::parse(list.body)["total"], 1) << list.body;
}

TEST_F(RemoteFetch, ARedirectToThisMachineFailsTheTask) {
  std::string id = FetchOtherThenRedirectHere();
  ASSERT_FALSE(id.empty());
  const size_t asked = other_->Log("/go").size();
  EXPECT_GT(asked, 0u);

  // Started again from this machine, the task is still the remote caller's.
  ASSERT_EQ(h_->Call("POST", "/api/v1/tasks/" + id + "/restart").status, 204);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return other_->Log("/go").size() > asked; },
                                     std::chrono::seconds(60)));
  ExpectRefused(Settled(id));
  EXPECT_TRUE(here_->Log("/a.bin").empty());
}

TEST_F(RemoteFetch, LocalAddsStillReachThisMachine) {
  FetchResult added =
      h_->Call("POST", "/api/v1/tasks", fmt::format(R"({{"url":"{}"}})", here_->Url("/a.bin")));
  ASSERT_EQ(added.status, 201) << added.body;
  core::Json task = Settled(core::Json::parse(added.body)["id"]);
  EXPECT_EQ(task["status"], "completed") << task.dump();
  EXPECT_FALSE(task["meta"].contains(core::meta::kRemoteCaller));
  EXPECT_FALSE(here_->Log("/a.bin").empty());
}

// A name that the listener's check cannot resolve, and that the daemon's own resolver (a dnsmasq
// of the test as its custom DNS) gives as this machine when the task connects.
class RemoteFetchByName : public RemoteFetch {
 protected:
  void SetUp() override {
    dns_port_ = netx::testing::FreePort();
    dnsmasq_ = netx::testing::StartDnsmasq(dns_port_, {"/files.example/127.0.0.1"});
    if (!dnsmasq_->Started() || !dnsmasq_->WaitTCP(dns_port_)) GTEST_SKIP() << "no dnsmasq";
    RemoteFetch::SetUp();
    // The listener's own check, made when the task is added, finds no address for the name.
    if (h_ && h_->server) RemoteTesting::SetResolver(*h_->server, [](const std::string&) {
      return std::vector<netx::IP>{};
    });
  }
  std::unique_ptr<netx::testing::Process> dnsmasq_;
};

TEST_F(RemoteFetchByName, ANameThatResolvesHereIsRefusedWhenTheTaskConnects) {
  const std::string url = fmt::format("http://files.example:{}/a.bin", here_->Port());
  FetchResult added = Remote("POST", "/api/v1/tasks", fmt::format(R"({{"url":"{}"}})", url));
  ASSERT_EQ(added.status, 201) << added.body;
  ExpectRefused(Settled(core::Json::parse(added.body)["id"]));
  EXPECT_TRUE(here_->Log("/a.bin").empty());

  // The same name added on this machine is fetched.
  FetchResult local = h_->Call("POST", "/api/v1/tasks",
                               fmt::format(R"({{"url":"{}","dedupe":"allow"}})", url));
  ASSERT_EQ(local.status, 201) << local.body;
  EXPECT_EQ(Settled(core::Json::parse(local.body)["id"])["status"], "completed");
  EXPECT_FALSE(here_->Log("/a.bin").empty());
}

// The proxy of the settings on this machine, the local user's choice, still serves a remote
// session's downloads; the targets it is asked for are checked by name.
class RemoteFetchThroughProxy : public RemoteFetch {
 protected:
  void SetUp() override {
    const int port = netx::testing::FreePort();
    socks_ = std::make_unique<netx::testing::Process>(std::vector<std::string>{
        "microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
    if (!socks_->Started() || !socks_->WaitTCP(port)) GTEST_SKIP() << "no microsocks";
    proxy_url_ = fmt::format("socks5h://127.0.0.1:{}", port);
    RemoteFetch::SetUp();
  }
  std::unique_ptr<netx::testing::Process> socks_;
};

TEST_F(RemoteFetchThroughProxy, TheSettingsProxyServesButReachesNothingHere) {
  EXPECT_FALSE(FetchOtherThenRedirectHere().empty());
}

}  // namespace
}  // namespace dovrik::api
