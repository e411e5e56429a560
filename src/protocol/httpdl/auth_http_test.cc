// Source authentication through the whole stack: requester, the factory's client, libcurl and a
// server on loopback (the scriptable test server, which logs what it received, and lighttpd's
// Digest). The retry loop stands in for the probe and the transfers: a 401 goes to Challenge, a
// 403 or 404 to Unchallenged, and a true answer sends the request again.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "netx/factory.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/auth.h"
#include "protocol/httpdl/auth_testing.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/options.h"
#include "protocol/httpdl/requester.h"
#include "support/http_test_server.h"
#include "support/real_servers.h"

namespace dovrik::httpdl {
namespace {

using testsupport::HTTPTestServer;
using testsupport::LoggedRequest;

std::unique_ptr<HTTPTestServer> MustStart(testsupport::HTTPTestServerOptions options = {}) {
  auto server = HTTPTestServer::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

std::string AuthOf(const LoggedRequest& r) { return r.Header("Authorization").value_or(""); }

class AuthHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.network.proxy.mode = "none";
    settings_.security.require_https_for_credentials = false;
    auto settings = [this] {
      std::lock_guard lock(mu_);
      return std::make_shared<const core::Settings>(settings_);
    };
    env_.settings = settings;
    env_.http = netx::NewFactory(
        {.settings = settings, .version = "test", .load_system_proxy = netx::NoSystemProxy});
    env_.credentials = creds_.store();
  }

  void RequireHTTPS(bool on) {
    std::lock_guard lock(mu_);
    settings_.security.require_https_for_credentials = on;
  }
  void TrustCA(const std::string& ca_file) {
    std::lock_guard lock(mu_);
    settings_.network.custom_ca_file = ca_file;
  }

  std::string AddCredential(core::CredentialType type, std::string pattern, std::string user,
                            std::string secret) {
    return creds_.Add("stored", type, std::move(pattern), std::move(user), std::move(secret));
  }

  // A requester for a task of url and the task's first source.
  std::shared_ptr<Source> Start(const std::string& url, std::string credential_id = "") {
    core::Task task;
    task.url = url;
    task.options.credential_id = std::move(credential_id);
    auto r = downloader_.NewRequester(core::Context::Background(), env_, task, nullptr);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) return nullptr;
    requester_ = std::move(*r);
    auto src = requester_->NewSource(core::Context::Background(), 0, SourceSpec{.url = url});
    EXPECT_TRUE(src.has_value());
    return src ? *src : nullptr;
  }

  // GETs url for src, answering refusals as the transfers do; the final status (0 on a transport
  // error).
  int Fetch(Source& src, const std::string& url, int max_attempts = 10) {
    for (int i = 0; i < max_attempts; ++i) {
      auto resp = requester_->Do(core::Context::Background(), src, "GET", url);
      if (!resp) {
        ADD_FAILURE() << resp.error().Message();
        return 0;
      }
      (void)resp->ReadAll(1 << 20);
      bool retry = false;
      if (resp->status == 401) {
        retry = requester_->auth().Challenge(core::Context::Background(), src, *resp);
      } else if (resp->status == 403 || resp->status == 404) {
        retry = requester_->auth().Unchallenged(src, *resp);
      }
      if (!retry) return resp->status;
    }
    return -1;
  }

  platform::ScopedTempDir dir_{"dovrik-authhttp"};
  std::mutex mu_;
  core::Settings settings_ = core::DefaultSettings(dir_.Path());
  testing::TestCredentials creds_;
  core::Env env_;
  Downloader downloader_;
  std::unique_ptr<Requester> requester_;
};

TEST_F(AuthHTTPTest, DigestAlgorithmsAgainstTheTestServer) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  struct Row {
    const char* name;
    std::vector<std::string> algorithms;
    std::string want_alg;
    bool nextnonce = false;
  };
  const std::vector<Row> rows = {
      {"MD5", {"MD5"}, "algorithm=MD5"},
      {"SHA-256", {"SHA-256"}, "algorithm=SHA-256"},
      {"MD5-sess", {"MD5-sess"}, "algorithm=MD5-sess"},
      {"SHA-256-sess", {"SHA-256-sess"}, "algorithm=SHA-256-sess"},
      {"strongest of several", {"MD5", "SHA-256"}, "algorithm=SHA-256"},
      {"nextnonce", {"SHA-256"}, "algorithm=SHA-256", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(srv->ClearLog());
    ASSERT_TRUE(srv->SetRoute({{"path", "/d"},
                               {"body", "secret data"},
                               {"auth",
                                {{"scheme", "digest"},
                                 {"user", "u"},
                                 {"password", "p"},
                                 {"algorithms", row.algorithms},
                                 {"nc", "exact"},
                                 {"nextnonce", row.nextnonce}}}}));
    std::string url = "http://u:p@127.0.0.1:" + std::to_string(srv->Port()) + "/d";
    auto src = Start(url);
    ASSERT_TRUE(src);
    EXPECT_EQ(Fetch(*src, srv->Url("/d")), 200) << src->auth.Refusal();
    EXPECT_EQ(Fetch(*src, srv->Url("/d")), 200);
    EXPECT_EQ(Fetch(*src, srv->Url("/d")), 200);
    auto log = srv->Log("/d");
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].status, 401);
    EXPECT_EQ(AuthOf(log[0]), "");
    std::vector<std::string> nonces;
    for (size_t i = 1; i < log.size(); ++i) {
      EXPECT_EQ(log[i].status, 200);
      std::string auth = AuthOf(log[i]);
      EXPECT_TRUE(auth.starts_with("Digest username=\"u\"")) << auth;
      EXPECT_NE(auth.find(row.want_alg), std::string::npos) << auth;
      nonces.push_back(auth.substr(auth.find("nonce=")));
    }
    // nextnonce moves every request to a new nonce; otherwise the count climbs on one.
    if (row.nextnonce) {
      EXPECT_NE(nonces[0].substr(0, 30), nonces[1].substr(0, 30));
      EXPECT_NE(AuthOf(log[3]).find("nc=00000001"), std::string::npos);
    } else {
      EXPECT_NE(AuthOf(log[3]).find("nc=00000003"), std::string::npos);
    }
  }
}

TEST_F(AuthHTTPTest, TheTwoHundredFiftySixthRequestSendsNonceCount100) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->SetRoute(
      {{"path", "/n"},
       {"body", "x"},
       {"auth", {{"scheme", "digest"}, {"user", "u"}, {"password", "p"}, {"nc", "exact"}}}}));
  auto src = Start("http://u:p@127.0.0.1:" + std::to_string(srv->Port()) + "/n");
  ASSERT_TRUE(src);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Fetch(*src, srv->Url("/n")), 200) << i;
  auto log = srv->Log("/n");
  ASSERT_EQ(log.size(), 257u);
  EXPECT_NE(AuthOf(log[1]).find("nc=00000001"), std::string::npos);
  EXPECT_NE(AuthOf(log[255]).find("nc=000000ff"), std::string::npos);
  EXPECT_NE(AuthOf(log[256]).find("nc=00000100"), std::string::npos) << AuthOf(log[256]);
  EXPECT_EQ(log[256].status, 200);
}

TEST_F(AuthHTTPTest, StaleNonceRenewsAndTheSixthRenewalIsRefused) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->SetRoute({{"path", "/s"},
                             {"body", "x"},
                             {"auth",
                              {{"scheme", "digest"},
                               {"user", "u"},
                               {"password", "p"},
                               {"algorithms", {"SHA-256"}},
                               {"stale_after", 1}}}}));
  auto src = Start("http://u:p@127.0.0.1:" + std::to_string(srv->Port()) + "/s");
  ASSERT_TRUE(src);
  EXPECT_EQ(Fetch(*src, srv->Url("/s")), 200);
  EXPECT_EQ(Fetch(*src, srv->Url("/s")), 200);  // the used nonce is stale: renewed
  auto log = srv->Log("/s");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].status, 401);
  EXPECT_EQ(log[3].status, 200);
  EXPECT_NE(AuthOf(log[2]).substr(AuthOf(log[2]).find("nonce=")).substr(0, 30),
            AuthOf(log[3]).substr(AuthOf(log[3]).find("nonce=")).substr(0, 30));

  // Every answer stale: five renewals follow the first answer, the sixth is refused.
  ASSERT_TRUE(srv->ClearLog());
  ASSERT_TRUE(srv->SetRoute(
      {{"path", "/always"},
       {"body", "x"},
       {"auth", {{"scheme", "digest"}, {"user", "u"}, {"password", "p"}, {"stale_after", -1}}}}));
  auto always = Start("http://u:p@127.0.0.1:" + std::to_string(srv->Port()) + "/always");
  ASSERT_TRUE(always);
  EXPECT_EQ(Fetch(*always, srv->Url("/always"), 20), 401);
  EXPECT_EQ(srv->Log("/always").size(), 7u);
  EXPECT_EQ(always->auth.Refusal(), "the server rejected the credential");
  auto err = requester_->StatusError(core::HTTPResponse{.status = 401}, *always, "probe");
  EXPECT_EQ(err->message, "401 Unauthorized: the server rejected the credential");
}

TEST_F(AuthHTTPTest, ParallelRequestsOfOneSourceShareTheDigestSession) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->SetRoute({{"path", "/p"},
                             {"body", "x"},
                             {"auth", {{"scheme", "digest"}, {"user", "u"}, {"password", "p"}}}}));
  auto src = Start("http://u:p@127.0.0.1:" + std::to_string(srv->Port()) + "/p");
  ASSERT_TRUE(src);
  ASSERT_EQ(Fetch(*src, srv->Url("/p")), 200);
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ok += Fetch(*src, srv->Url("/p"), 50) == 200;
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok.load(), 40) << src->auth.Refusal();
}

TEST_F(AuthHTTPTest, BasicAndWrongPassword) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->SetRoute({{"path", "/b"},
                             {"body", "x"},
                             {"auth", {{"scheme", "basic"}, {"user", "u"}, {"password", "p"}}}}));
  std::string origin = "127.0.0.1:" + std::to_string(srv->Port());
  auto src = Start("http://u:p@" + origin + "/b");
  ASSERT_TRUE(src);
  EXPECT_EQ(Fetch(*src, srv->Url("/b")), 200);
  auto log = srv->Log("/b");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(AuthOf(log[0]), "");  // plain HTTP: held back until asked
  EXPECT_EQ(AuthOf(log[1]), "Basic dTpw");

  auto wrong = Start("http://u:bad@" + origin + "/b");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(Fetch(*wrong, srv->Url("/b")), 401);
  EXPECT_EQ(wrong->auth.Refusal(), "the server rejected the credential");
}

TEST_F(AuthHTTPTest, NoCredentialGoesOverPlainHTTPWhenTheSettingSaysSo) {
  RequireHTTPS(true);
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->SetRoute({{"path", "/b"},
                             {"body", "x"},
                             {"auth", {{"scheme", "basic"}, {"user", "u"}, {"password", "p"}}}}));
  ASSERT_TRUE(srv->SetRoute({{"path", "/open"}, {"body", "x"}}));
  std::string origin = "127.0.0.1:" + std::to_string(srv->Port());

  auto from_url = Start("http://u:p@" + origin + "/b");
  ASSERT_TRUE(from_url);
  EXPECT_EQ(Fetch(*from_url, srv->Url("/b")), 401);
  EXPECT_EQ(from_url->auth.Refusal(),
            "a credential is available but not sent over plain HTTP "
            "(security.requireHttpsForCredentials)");

  std::string bearer = AddCredential(core::CredentialType::kBearer, "127.0.0.1", "", "tok");
  auto named = Start("http://" + origin + "/open", bearer);
  ASSERT_TRUE(named);
  EXPECT_EQ(Fetch(*named, srv->Url("/open")), 200);

  AddCredential(core::CredentialType::kBasic, "127.0.0.1", "u", "p");
  auto stored = Start("http://" + origin + "/b");
  ASSERT_TRUE(stored);
  EXPECT_EQ(Fetch(*stored, srv->Url("/b")), 401);

  for (const auto& r : srv->Log()) {
    SCOPED_TRACE(r.target);
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
  ASSERT_EQ(srv->Log().size(), 3u);

  // The same bearer token goes once the setting is off.
  RequireHTTPS(false);
  ASSERT_TRUE(srv->ClearLog());
  auto allowed = Start("http://" + origin + "/open", bearer);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(Fetch(*allowed, srv->Url("/open")), 200);
  ASSERT_EQ(srv->Log().size(), 1u);
  EXPECT_EQ(AuthOf(srv->Log()[0]), "Bearer tok");
}

TEST_F(AuthHTTPTest, HTTPSToHTTPRedirectDropsTheCredential) {
  auto tls = MustStart({.tls = true});
  auto plain = MustStart();
  ASSERT_TRUE(tls && plain);
  TrustCA(tls->CAFile());
  ASSERT_TRUE(tls->SetRoute({{"path", "/r"}, {"redirect", plain->Url("/b")}}));
  ASSERT_TRUE(plain->SetRoute({{"path", "/b"},
                               {"body", "x"},
                               {"auth", {{"scheme", "basic"}, {"user", "u"}, {"password", "p"}}}}));
  auto src = Start("https://u:p@127.0.0.1:" + std::to_string(tls->Port()) + "/r");
  ASSERT_TRUE(src);
  EXPECT_EQ(Fetch(*src, tls->Url("/r")), 401);
  // The credential's scope is the https origin: nothing covers the plain server.
  EXPECT_EQ(src->auth.Refusal(), "authentication required: no credential for 127.0.0.1");
  ASSERT_EQ(tls->Log("/r").size(), 1u);
  EXPECT_EQ(AuthOf(tls->Log("/r")[0]), "Basic dTpw");  // https from the first request
  for (const auto& r : plain->Log()) EXPECT_FALSE(r.HasHeader("Authorization"));
}

TEST_F(AuthHTTPTest, ChainThroughAnotherHostCarriesNoAuthorization) {
  auto home = MustStart();
  auto away = MustStart({.host = "127.0.0.2"});
  ASSERT_TRUE(home && away);
  ASSERT_TRUE(home->SetRoute({{"path", "/a"}, {"redirect", away->Url("/x")}}));
  ASSERT_TRUE(away->SetRoute({{"path", "/x"}, {"redirect", home->Url("/b")}}));
  ASSERT_TRUE(home->SetRoute({{"path", "/b"},
                              {"body", "x"},
                              {"auth", {{"scheme", "basic"}, {"user", "u"}, {"password", "p"}}}}));
  std::string bearer = AddCredential(core::CredentialType::kBearer, "127.0.0.1", "", "tok");
  auto src = Start(home->Url("/a"), bearer);
  ASSERT_TRUE(src);
  EXPECT_EQ(Fetch(*src, home->Url("/a")), 401);
  EXPECT_EQ(src->auth.Refusal(), "credentials are not sent across a redirect from another host");
  ASSERT_EQ(home->Log("/a").size(), 1u);
  EXPECT_EQ(AuthOf(home->Log("/a")[0]), "Bearer tok");
  for (const auto& r : away->Log()) EXPECT_FALSE(r.HasHeader("Authorization"));
  ASSERT_EQ(home->Log("/b").size(), 1u);
  EXPECT_FALSE(home->Log("/b")[0].HasHeader("Authorization"));
}

TEST_F(AuthHTTPTest, StoredCredentialAnswersAChallengeOnce) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->SetRoute(
      {{"path", "/d"},
       {"body", "x"},
       {"auth",
        {{"scheme", "digest"}, {"user", "u"}, {"password", "p"}, {"algorithms", {"SHA-256"}}}}}));
  AddCredential(core::CredentialType::kBasic, "127.0.0.1", "u", "p");
  auto src = Start(srv->Url("/d"));
  ASSERT_TRUE(src);
  EXPECT_EQ(Fetch(*src, srv->Url("/d")), 200);
  ASSERT_EQ(srv->Log("/d").size(), 2u);
  EXPECT_TRUE(AuthOf(srv->Log("/d")[1]).starts_with("Digest "));

  ASSERT_TRUE(srv->SetRoute({{"path", "/none"},
                             {"body", "x"},
                             {"auth", {{"scheme", "basic"}, {"user", "v"}, {"password", "q"}}}}));
  auto other = Start(srv->Url("/none"));
  ASSERT_TRUE(other);
  EXPECT_EQ(Fetch(*other, srv->Url("/none")), 401);
  EXPECT_EQ(other->auth.Refusal(), "the server rejected the credential");
  EXPECT_EQ(srv->Log("/none").size(), 2u);  // the store is asked once, its answer tried once
}

TEST_F(AuthHTTPTest, DigestAgainstLighttpd) {
  platform::ScopedTempDir root("dovrik-lt-root");
  for (const char* dir : {"md5", "sha"}) {
    std::filesystem::create_directories(root.Path() + "/" + dir);
    std::ofstream(root.Path() + "/" + dir + "/f.txt") << "protected " << dir;
  }
  auto lt = testsupport::Lighttpd::Start({.root = root.Path(),
                                          .digest = {{.path = "/md5/",
                                                      .realm = "R1",
                                                      .algorithm = "MD5",
                                                      .user = "alice",
                                                      .password = "secret"},
                                                     {.path = "/sha/",
                                                      .realm = "R2",
                                                      .algorithm = "SHA-256",
                                                      .user = "alice",
                                                      .password = "secret"}}});
  ASSERT_TRUE(lt) << lt.error().Message();
  for (const char* path : {"/md5/f.txt", "/sha/f.txt"}) {
    SCOPED_TRACE(path);
    std::string url = (*lt)->Url(path);
    auto src = Start("http://alice:secret@" + url.substr(7));
    ASSERT_TRUE(src);
    EXPECT_EQ(Fetch(*src, url), 200) << (*lt)->ErrorLog();
    EXPECT_EQ(Fetch(*src, url), 200) << (*lt)->ErrorLog();
    // What the session answers with (lighttpd writes its access log only now and then).
    auto [value, gen] = requester_->auth().Authorization(*src, "GET", core::ParseURL(url).value());
    EXPECT_TRUE(value.starts_with("Digest username=\"alice\"")) << value;
    EXPECT_NE(value.find(std::string_view(path).starts_with("/sha") ? "algorithm=SHA-256"
                                                                    : "algorithm=MD5"),
              std::string::npos)
        << value;
    EXPECT_NE(gen, 0u);

    auto bad = Start("http://alice:wrong@" + url.substr(7));
    ASSERT_TRUE(bad);
    EXPECT_EQ(Fetch(*bad, url), 401);
    EXPECT_EQ(bad->auth.Refusal(), "the server rejected the credential");
  }
}

}  // namespace
}  // namespace dovrik::httpdl
