#include <gtest/gtest.h>

#include <filesystem>

#include "netx/factory.h"
#include "netx/factory_testing.h"
#include "platform/scoped_temp_dir.h"
#include "security/credentials.h"
#include "security/vault.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;
using testing::ErrText;
using testing::FactoryFixture;

// Proxy credentials from a real credential store.
class FactoryCredentials : public FactoryFixture {
 protected:
  void SetUp() override {
    FactoryFixture::SetUp();
    security::VaultOptions options;
    options.force_file = true;
    auto vault = security::Vault::New("Dovrik", dir_.Path("data"), options);
    ASSERT_TRUE(vault) << ErrText(vault.error());
    std::filesystem::create_directories(dir_.Path("config"));
    auto store = security::CredentialStore::New(
        dir_.Path("config"), std::shared_ptr<security::Vault>(std::move(*vault)));
    ASSERT_TRUE(store) << ErrText(store.error());
    store_ = std::shared_ptr<security::CredentialStore>(std::move(*store));
    Make(store_);
  }
  std::string Add(core::CredentialType type, std::string pattern) {
    core::Credential c;
    c.name = "cred " + std::to_string(++n_);
    c.type = type;
    c.host_pattern = std::move(pattern);
    c.username = "alice";
    auto made = store_->Create(ctx_, c, "s3cret");
    EXPECT_TRUE(made) << ErrText(made.error());
    return made ? made->id : "";
  }
  void UseProxy(const std::string& url, const std::string& cred) {
    Change([&](core::Settings& s) {
      s.network.proxy = {.mode = "manual", .url = url, .credential_id = cred};
    });
  }

  platform::ScopedTempDir dir_{"factory-creds"};
  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<security::CredentialStore> store_;
  int n_ = 0;
};

TEST_F(FactoryCredentials, WhichCredentialFitsTheProxy) {
  std::string basic_bare = Add(core::CredentialType::kBasic, "");
  std::string proxy_bare = Add(core::CredentialType::kProxy, "");
  std::string basic_domain = Add(core::CredentialType::kBasic, "*.example.com");
  std::string bearer = Add(core::CredentialType::kBearer, "proxy.example.com");
  auto not_for = [](const std::string& id, const std::string& host) {
    return "proxy: the proxy credential " + id + " is not for the proxy host " + host +
           " (a proxy credential, or a host pattern matching the proxy)";
  };
  struct Row {
    const char* name;
    std::string url;
    std::string cred;
    std::string err;
  } rows[] = {
      {"basic without pattern", "http://127.0.0.1:3128", basic_bare,
       not_for(basic_bare, "127.0.0.1")},
      {"proxy without pattern", "http://127.0.0.1:3128", proxy_bare, ""},
      {"basic for a host in the domain", "http://proxy.example.com:3128", basic_domain, ""},
      {"basic for the domain itself", "http://example.com:3128", basic_domain,
       not_for(basic_domain, "example.com")},
      {"bearer", "http://proxy.example.com:3128", bearer,
       "proxy: credential " + bearer + " is not a proxy credential"},
      {"unknown", "http://127.0.0.1:3128", "nope", "proxy: proxy credential nope not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseProxy(row.url, row.cred);
    auto gen = Gen();
    EXPECT_FALSE(gen->err);
    auto route = factory_->RouteFor(*gen, "");
    if (!row.err.empty()) {
      ASSERT_FALSE(route);
      EXPECT_EQ(ErrText(route.error()), row.err);
      auto te = core::As<core::TaskError>(route.error());
      ASSERT_TRUE(te);
      EXPECT_EQ(te->op, "connect");
      EXPECT_FALSE(te->retryable);
      EXPECT_FALSE(factory_->Client({}));
      EXPECT_TRUE(factory_->Client({.proxy = "none"}));
      continue;
    }
    ASSERT_TRUE(route) << ErrText(route.error());
    ASSERT_TRUE(route->fixed);
    EXPECT_EQ(route->fixed->user, "alice");
    EXPECT_EQ(route->fixed->pass, "s3cret");
    EXPECT_TRUE(route->fixed->auth);
    EXPECT_EQ(route->Describe().find("s3cret"), std::string::npos);
  }
}

TEST_F(FactoryCredentials, AnswersAreRememberedForAMinute) {
  std::string id = Add(core::CredentialType::kBearer, "");
  UseProxy("http://127.0.0.1:3128", id);
  auto refused = [&] { return static_cast<bool>(Gen()->manual_err); };
  EXPECT_TRUE(refused());
  uint64_t id1 = GenID();

  security::CredentialPatch patch;
  patch.type = core::CredentialType::kProxy;
  ASSERT_TRUE(store_->Update(ctx_, id, patch, std::nullopt));
  clock_.Advance(59s);
  EXPECT_TRUE(refused());
  EXPECT_EQ(GenID(), id1);
  clock_.Advance(2s);
  EXPECT_FALSE(refused());
  EXPECT_EQ(GenID(), id1 + 1);

  // A changed secret is seen after the entry expires too.
  ASSERT_TRUE(store_->Update(ctx_, id, {}, std::string("other")));
  EXPECT_EQ(Gen()->manual->pass, "s3cret");
  clock_.Advance(61s);
  EXPECT_EQ(Gen()->manual->pass, "other");

  // Invalidate forgets at once.
  patch.type = core::CredentialType::kBearer;
  ASSERT_TRUE(store_->Update(ctx_, id, patch, std::nullopt));
  EXPECT_FALSE(refused());
  factory_->Invalidate();
  EXPECT_TRUE(refused());
}

TEST_F(FactoryCredentials, NoStore) {
  Make(nullptr);
  UseProxy("http://127.0.0.1:3128", "c1");
  EXPECT_EQ(ErrText(Gen()->manual_err), "proxy: proxy credential store unavailable");
}

}  // namespace
}  // namespace dovrik::netx
