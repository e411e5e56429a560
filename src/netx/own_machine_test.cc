// Connections made for a remote caller: refused to this machine as they open, through the HTTP
// client (pooled connections included) and the raw dials our own protocols use, while unmarked
// work reaches it as before. 127.0.0.2 stands for another machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/errors.h"
#include "netx/factory.h"
#include "netx/factory_testing.h"
#include "netx/interfaces.h"
#include "netx/own_machine.h"
#include "support/http_test_server.h"

namespace dovrik::netx {
namespace {

using testing::ErrText;

constexpr char kRefusal[] =
    "forbidden: only the local machine can have a link to this machine or its link-local network "
    "fetched";

class OwnMachine : public testing::FactoryFixture {
 protected:
  void SetUp() override {
    testing::FactoryFixture::SetUp();
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
      auto srv = testsupport::HTTPTestServer::Start({.host = host});
      ASSERT_TRUE(srv) << srv.error().Message();
      ASSERT_TRUE((*srv)->SetRoute({{"path", "/ok"}, {"body", "fine"}}));
      servers_.push_back(std::move(*srv));
    }
    static const IP kOther = IP::V4(127, 0, 0, 2);
    testing::SetOtherMachine(&kOther);
    std::tie(remote_, cancel_) = core::WithRemoteCaller(core::Context::Background());
  }
  void TearDown() override {
    cancel_();
    testing::SetOtherMachine(nullptr);
  }

  // The body of a GET of url under ctx, or "<error text>".
  std::string Get(const core::Context& ctx, const std::string& url) {
    auto client = factory_->Client({});
    if (!client) return "<" + ErrText(client.error()) + ">";
    core::HTTPRequest req;
    req.ctx = ctx;
    req.url = core::ParseURL(url).value();
    auto resp = (*client)->Do(req);
    if (!resp) return "<" + resp.error().Message() + ">";
    auto body = resp->ReadAll(1 << 20);
    return body ? *body : "<" + body.error().Message() + ">";
  }

  std::vector<std::unique_ptr<testsupport::HTTPTestServer>> servers_;
  core::Context remote_ = core::Context::Background();
  core::CancelFunc cancel_;
};

TEST_F(OwnMachine, TheHTTPClientRefusesThisMachineToRemoteCallersOnly) {
  const std::string here = servers_[0]->Url("/ok");
  const std::string localhost = fmt::format("http://localhost:{}/ok", servers_[0]->Port());
  // An idle connection of unmarked work to the same place is never lent to a remote caller.
  EXPECT_EQ(Get(core::Context::Background(), here), "fine");
  EXPECT_EQ(Get(remote_, here), fmt::format("<{}>", kRefusal));
  EXPECT_EQ(Get(remote_, localhost), fmt::format("<{}>", kRefusal));
  EXPECT_EQ(Get(remote_, servers_[1]->Url("/ok")), "fine");
  EXPECT_EQ(Get(core::Context::Background(), localhost), "fine");
  EXPECT_EQ(servers_[0]->Log("/ok").size(), 2u);

  auto client = factory_->Client({});
  ASSERT_TRUE(client);
  core::HTTPRequest req;
  req.ctx = remote_;
  req.url = core::ParseURL(here).value();
  auto refused = (*client)->Do(req);
  ASSERT_FALSE(refused);
  auto te = core::AsTaskError(refused.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kForbidden);
  EXPECT_FALSE(te->retryable);
  EXPECT_TRUE(core::Is(refused.error(), core::ErrForbidden));
}

TEST_F(OwnMachine, RawDialsRefuseThisMachineToRemoteCallersOnly) {
  const std::string port = std::to_string(servers_[0]->Port());
  struct Row {
    std::string address;
    bool remote, refused;
  } rows[] = {
      {"127.0.0.1:" + port, true, true},
      {"localhost:" + port, true, true},
      {"127.0.0.1:" + port, false, false},
      {"localhost:" + port, false, false},
      {"127.0.0.2:" + std::to_string(servers_[1]->Port()), true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address + (row.remote ? " remote" : " local"));
    auto conn =
        factory_->DialContext(row.remote ? remote_ : core::Context::Background(), "tcp", row.address);
    EXPECT_EQ(!conn, row.refused);
    if (conn) {
      (*conn)->Close();
    } else {
      EXPECT_EQ(conn.error().Message(), kRefusal);
    }
  }
}

// The machine's own LAN address is this machine too: a server listening there for this machine
// alone is out of reach of another device's work. Traffic stays on this machine.
TEST_F(OwnMachine, TheAddressesOfThisMachinesInterfacesAreThisMachine) {
  auto interfaces = OSInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().Message();
  std::optional<IP> lan;
  for (const core::NetInterface& nic : *interfaces) {
    for (const std::string& text : nic.addrs) {
      SCOPED_TRACE(nic.name + " " + text);
      auto ip = ParseAddr(text);
      ASSERT_TRUE(ip);
      EXPECT_TRUE(OwnMachineAddress(*ip));
      EXPECT_TRUE(OwnMachineName(ip->String()));
      if (!lan && ip->Is4() && IsGlobalAddr(ip)) lan = ip;
    }
  }
  EXPECT_FALSE(OwnMachineAddress(IP::V4(198, 51, 100, 7))) << "no interface holds it";
  if (!lan) GTEST_SKIP() << "this machine has no IPv4 address beside loopback and link-local";

  auto srv = testsupport::HTTPTestServer::Start({.host = lan->String()});
  ASSERT_TRUE(srv) << srv.error().Message();
  ASSERT_TRUE((*srv)->SetRoute({{"path", "/ok"}, {"body", "fine"}}));
  const std::string url = (*srv)->Url("/ok");
  EXPECT_EQ(Get(core::Context::Background(), url), "fine");
  EXPECT_EQ(Get(remote_, url), fmt::format("<{}>", kRefusal));
  auto dial = factory_->DialContext(remote_, "tcp",
                                    JoinHostPort(lan->String(), std::to_string((*srv)->Port())));
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Message(), kRefusal);
  auto checked = CheckLinkFor(remote_, url);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Message(), kRefusal);
  EXPECT_TRUE(CheckLinkFor(core::Context::Background(), url));
  EXPECT_EQ((*srv)->Log("/ok").size(), 1u) << "only the unmarked request reached it";
}

}  // namespace
}  // namespace dovrik::netx
