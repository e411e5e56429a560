#include <gtest/gtest.h>

#include "core/errors.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "engine/url_passwords.h"

namespace dovrik::engine {
namespace {

// The credential store interface over a fixed table.
class TableCredentials : public core::CredentialStore {
 public:
  std::map<std::string, core::Credential> creds;
  core::Error fail;
  core::Result<std::optional<core::Credential>> FindForURL(
      const core::Context&, std::string_view, const std::vector<core::CredentialType>&) override {
    return std::optional<core::Credential>();
  }
  core::Result<core::Credential> Get(const core::Context&, std::string_view id) override {
    if (fail) return core::Fail(fail);
    auto it = creds.find(std::string(id));
    if (it == creds.end()) return core::Fail(core::Annotate(core::ErrNotFound, id));
    return it->second;
  }
  void Put(std::string id, std::string name, core::CredentialType type, std::string pattern) {
    creds[id] = core::Credential{.id = id, .name = std::move(name), .type = type,
                                 .host_pattern = std::move(pattern)};
  }
};

class ObservingPreparer : public core::Preparer {
 public:
  explicit ObservingPreparer(std::function<void(core::Task&, const core::AddRequest*)> fn)
      : fn_(std::move(fn)) {}
  std::string Name() const override { return "seen"; }
  int Order() const override { return 100; }
  core::Result<void> Prepare(const core::Context&, core::Task& t,
                             const core::AddRequest* r) override {
    fn_(t, r);
    return {};
  }

 private:
  std::function<void(core::Task&, const core::AddRequest*)> fn_;
};

TEST(TaskCredentials, WhichCredentialsMayAuthenticateADownload) {
  EngineHome home;
  auto creds = std::make_shared<TableCredentials>();
  using CT = core::CredentialType;
  creds->Put("basic-any", "Any", CT::kBasic, "*");
  creds->Put("basic-none", "Bare", CT::kBasic, "  ");
  creds->Put("s3-none", "Bucket", CT::kS3, "");
  creds->Put("wild", "Wild", CT::kBearer, "*.d.test");
  creds->Put("plain", "Plain", CT::kSSHPassword, "d.test");
  creds->Put("proxy", "Proxy", CT::kProxy, "*");
  creds->Put("zip", "Zip", CT::kArchive, "");
  home.StopMainQueue();  // the made-up hosts are never contacted
  auto e = home.NewEngine({.env = core::Env{.credentials = creds, .data_dir = home.paths.data}});
  ASSERT_TRUE(e->Start(core::Context::Background()));

  struct Row {
    const char* name;
    std::string id, url;
    std::string message;  // empty: accepted
  } rows[] = {
      {"blank id", "   ", "https://a.test/", ""},
      {"any host", "basic-any", "https://a.test/", ""},
      {"no pattern", "basic-none", "https://a.test/",
       "credential \"Bare\" has no host pattern: set one (\"*\" for any host) before using it for "
       "a download"},
      {"s3 needs none", "s3-none", "https://a.test/", ""},
      {"wildcard subdomain", "wild", "https://x.d.test/", ""},
      {"wildcard not the name itself", "wild", "https://d.test/",
       "credential \"Wild\" is restricted to *.d.test, not d.test"},
      {"name and subdomains", "plain", "sftp://x.D.TEST./f", ""},
      {"name itself", "plain", "sftp://d.test/f", ""},
      {"no host", "plain", "magnet:?xt=urn:btih:abc",
       "credential \"Plain\" is restricted to d.test and this download has no host"},
      {"wrong type", "proxy", "https://a.test/", "a proxy credential cannot authenticate a download"},
      {"archive anywhere", "zip", "magnet:?xt=urn:btih:abc", ""},
      {"unknown", "missing-" + std::string(70, 'x'), "https://a.test/",
       "unknown credential \"missing-" + std::string(56, 'x') + "…\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::AddRequest r;
    r.url = row.url;
    r.options.credential_id = row.id;
    auto t = e->Tasks().AddTask(core::Context::Background(), r);
    if (row.message.empty()) {
      EXPECT_TRUE(t) << t.error().Message();
      continue;
    }
    ASSERT_FALSE(t);
    auto v = core::As<core::ValidationError>(t.error());
    ASSERT_NE(v, nullptr) << t.error().Message();
    EXPECT_EQ(v->field, "options.credentialId");
    EXPECT_EQ(v->message, row.message);
  }

  creds->fail = core::Error::New("keyring locked");
  core::AddRequest r;
  r.url = "https://a.test/x";
  r.options.credential_id = "basic-any";
  auto broken = e->Tasks().AddTask(core::Context::Background(), r);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "credential \"basic-any\": keyring locked");
  EXPECT_FALSE(core::As<core::ValidationError>(broken.error()));
  ASSERT_TRUE(e->Close());
}

TEST(TaskCredentials, ArchiveCredentialsAreHiddenFromPreparers) {
  EngineHome home;
  auto creds = std::make_shared<TableCredentials>();
  creds->Put("zip", "Zip", core::CredentialType::kArchive, "");
  home.StopMainQueue();  // the made-up hosts are never contacted
  auto e = home.NewEngine({.env = core::Env{.credentials = creds, .data_dir = home.paths.data}});
  ASSERT_TRUE(e->Start(core::Context::Background()));
  std::string seen_task = "unset", seen_request = "unset";
  e->Hooks().AddPreparer(std::make_shared<ObservingPreparer>([&](core::Task& t, const core::AddRequest* r) {
    seen_task = t.options.credential_id;
    seen_request = r->options.credential_id;
  }));
  core::AddRequest r;
  r.url = "https://a.test/archive.zip";
  r.options.credential_id = "zip";
  auto t = e->Tasks().AddTask(core::Context::Background(), r);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(seen_task, "");
  EXPECT_EQ(seen_request, "");
  EXPECT_EQ(t->options.credential_id, "zip");  // kept for the extraction after the download
  ASSERT_TRUE(e->Close());
}

TEST(URLPasswords, DownloaderCopyGetsThemBack) {
  core::Task t;
  t.url = "https://user:pw@127.0.0.1/f";
  t.mirrors = {"https://m:mpw@127.0.0.2/f"};
  t.meta["source.link"] = "https://x:metapw@127.0.0.3/";
  SealURLPasswords(t);
  EXPECT_EQ(t.url, "https://user@127.0.0.1/f");
  EXPECT_EQ(t.meta["source.link"].find("metapw"), std::string::npos);
  core::Task run = DownloaderTask(t);
  EXPECT_EQ(run.url, "https://user:pw@127.0.0.1/f");
  EXPECT_EQ(run.mirrors.at(0), "https://m:mpw@127.0.0.2/f");
  EXPECT_EQ(t.url, "https://user@127.0.0.1/f");  // the live task never holds them
}

}  // namespace
}  // namespace dovrik::engine
