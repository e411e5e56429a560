// Source authentication decisions, driven with answers as the client hands them back (status,
// headers, the request with its stamp) and a real credential store in a temporary folder.
#include "protocol/httpdl/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "protocol/httpdl/auth_testing.h"
#include "protocol/httpdl/options.h"
#include "protocol/httpdl/requester.h"
#include "protocol/httpdl/test_util_testing.h"

namespace dovrik::httpdl {
namespace {

using core::CredentialType;

constexpr char kCredHTTP[] =
    "credential not sent over plain HTTP (security.requireHttpsForCredentials)";

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.credentials = creds_.store(); }

  std::string AddCredential(std::string name, CredentialType type, std::string pattern,
                            std::string user, std::string secret) {
    return creds_.Add(std::move(name), type, std::move(pattern), std::move(user),
                      std::move(secret));
  }

  // A requester for a task of url; it sends nothing itself here.
  Requester& Make(std::string url, bool https_creds = false, std::string credential_id = "") {
    task_.url = std::move(url);
    task_.options.credential_id = std::move(credential_id);
    RunConfig cfg;
    cfg.https_creds = https_creds;
    requester_ = std::make_unique<Requester>(downloader_, env_, task_, report_, cfg,
                                             core::HTTPClient(nullptr));
    return *requester_;
  }

  std::shared_ptr<Source> NewSource(std::string url) {
    auto src = requester_->NewSource(core::Context::Background(), 0, SourceSpec{.url = url});
    EXPECT_TRUE(src.has_value());
    return src ? *src : nullptr;
  }

  // The request Build makes for src, stamp included.
  core::HTTPRequest Request(Source& src, std::string url) {
    auto req = requester_->Build(core::Context::Background(), src, "GET", url);
    EXPECT_TRUE(req.has_value());
    return req ? std::move(*req) : core::HTTPRequest{};
  }

  static core::HTTPResponse Answer(int status, core::HTTPRequest req,
                                   std::vector<std::string> challenges = {}) {
    core::HTTPResponse resp;
    resp.status = status;
    for (auto& c : challenges) resp.header.Add("WWW-Authenticate", std::move(c));
    resp.request = std::move(req);
    return resp;
  }

  // Sends a request of src to url and answers it with status and challenges: whether the source
  // authentication asks for a retry.
  bool Refuse(Source& src, std::string url, int status, std::vector<std::string> challenges = {}) {
    auto resp = Answer(status, Request(src, url), std::move(challenges));
    if (status == 401) return requester_->auth().Challenge(core::Context::Background(), src, resp);
    return requester_->auth().Unchallenged(src, resp);
  }

  std::string Sent(Source& src, std::string url) {
    return Request(src, url).header.Get("Authorization");
  }

  testing::TestCredentials creds_;
  core::Env env_;
  core::Task task_;
  Downloader downloader_;
  std::shared_ptr<testing::RecordingReporter> report_ =
      std::make_shared<testing::RecordingReporter>();
  std::unique_ptr<Requester> requester_;
};

const std::string kBasicUP = "Basic " + core::Base64Encode("u:p");

TEST(ScopeTest, Covers) {
  struct Row {
    const char* name;
    std::string scope_url, url;
    bool want;
  };
  const std::vector<Row> rows = {
      {"same", "http://h/a", "http://h/b", true},
      {"host case", "http://H.example/", "http://h.EXAMPLE/x", true},
      {"http 80 widens to https 443", "http://h/", "https://h/x", true},
      {"explicit ports widen too", "http://h:80/", "https://h:443/x", true},
      {"not to https on another port", "http://h/", "https://h:8443/x", false},
      {"not to http on another port", "http://h/", "http://h:8080/x", false},
      {"https does not narrow to http", "https://h/", "http://h/x", false},
      {"another host", "http://h/", "http://g/", false},
      {"subdomain is another host", "https://h/", "https://a.h/", false},
      {"explicit port", "https://h:8443/", "https://h:8443/x", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scope s = ScopeOf(core::ParseURL(row.scope_url).value());
    EXPECT_EQ(s.Covers(core::ParseURL(row.url).value()), row.want);
  }
  Scope s = ScopeOf(core::ParseURL("HTTPS://Host.Example/").value());
  EXPECT_EQ(s.host, "host.example");
  EXPECT_EQ(s.port, "443");
}

TEST(UnansweredTest, Reasons) {
  auto ch = [](std::vector<std::string> values) { return httpauth::ParseChallenges(values); };
  EXPECT_EQ(Unanswered("h", ch({"Basic realm=x"}), true, core::Error()),
            "authentication required: no credential for h");
  EXPECT_EQ(Unanswered("h", ch({"Digest realm=x"}), false, core::Error::New("no nonce")),
            "the Digest challenge of the server cannot be answered: no nonce");
  EXPECT_EQ(Unanswered("h", ch({"Negotiate"}), false, core::Error()),
            "the server only offers authentication schemes that are not supported (negotiate)");
  EXPECT_EQ(Unanswered("h",
                       ch({"NTLM, Negotiate", "ntlm", "A123456789012345678901234 x=1",
                           "Mutual, HOBA, Extra"}),
                       false, core::Error()),
            "the server only offers authentication schemes that are not supported (ntlm, "
            "negotiate, mutual, hoba)");
}

TEST_F(AuthTest, URLCredentialOverHTTPSGoesFirst) {
  Make("https://u:p@h/f");
  auto src = NewSource("https://u:p@h/f");
  EXPECT_EQ(src->orig.user, std::nullopt);
  EXPECT_EQ(Sent(*src, "https://h/f"), kBasicUP);
  EXPECT_EQ(Sent(*src, "https://other/f"), "");
}

TEST_F(AuthTest, URLCredentialOverHTTPWaitsForChallenge) {
  Make("http://u:p@h/f");
  auto src = NewSource("http://u:p@h/f");
  EXPECT_EQ(Sent(*src, "http://h/f"), "");
  EXPECT_TRUE(Refuse(*src, "http://h/f", 401, {R"(Basic realm="r")"}));
  EXPECT_EQ(report_->Count("server requested authentication, retrying with credentials"), 1u);
  EXPECT_EQ(Sent(*src, "http://h/f"), kBasicUP);
  // The adopted credential was sent and refused again.
  EXPECT_FALSE(Refuse(*src, "http://h/f", 401, {R"(Basic realm="r")"}));
  EXPECT_EQ(src->auth.Refusal(), "the server rejected the credential");
  auto err = requester_->StatusError(Answer(401, Request(*src, "http://h/f")), *src, "probe");
  EXPECT_EQ(err->message, "401 Unauthorized: the server rejected the credential");
}

TEST_F(AuthTest, RefusalWithoutChallengeActivatesHeldCredential) {
  Make("http://u:p@h/f");
  auto src = NewSource("http://u:p@h/f");
  EXPECT_FALSE(Refuse(*src, "http://h/f", 500));
  EXPECT_FALSE(Refuse(*src, "http://other/f", 404));
  EXPECT_TRUE(Refuse(*src, "http://h/f", 404));
  auto lines = report_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "request refused without a challenge, retrying with credentials");
  EXPECT_EQ(lines[0].attrs,
            (core::StringMap{{"host", "h"}, {"credential", "URL"}, {"scheme", "Basic"}}));
  EXPECT_EQ(Sent(*src, "http://h/f"), kBasicUP);
  EXPECT_FALSE(Refuse(*src, "http://h/f", 403));  // already active
}

TEST_F(AuthTest, NoChallengeAtAll) {
  Make("http://h/f");
  auto bare = NewSource("http://h/f");
  EXPECT_FALSE(Refuse(*bare, "http://h/f", 401));
  EXPECT_EQ(bare->auth.Refusal(), "the server names no authentication scheme");

  auto held = NewSource("http://u:p@h/f");
  EXPECT_TRUE(Refuse(*held, "http://h/f", 401));
  EXPECT_EQ(Sent(*held, "http://h/f"), kBasicUP);
}

TEST_F(AuthTest, UnsupportedSchemeOnly) {
  Make("http://h/f");
  auto src = NewSource("http://h/f");
  EXPECT_FALSE(Refuse(*src, "http://h/f", 401, {"Negotiate"}));
  EXPECT_EQ(src->auth.Refusal(),
            "the server only offers authentication schemes that are not supported (negotiate)");
}

TEST_F(AuthTest, BearerNamedByTheTask) {
  std::string id = AddCredential("api", CredentialType::kBearer, "h", "", "tok");
  Make("http://h/f", false, id);
  auto src = NewSource("http://h/f");
  EXPECT_EQ(Sent(*src, "http://h/f"), "Bearer tok");

  auto mirror = NewSource("http://mirror/f");
  EXPECT_EQ(Sent(*mirror, "http://mirror/f"), "");
  EXPECT_FALSE(Refuse(*mirror, "http://mirror/f", 401, {R"(Basic realm="r")"}));
  EXPECT_EQ(mirror->auth.Refusal(), "authentication required: no credential for mirror");
}

TEST_F(AuthTest, RequireHTTPSWithholdsBearerOverHTTP) {
  std::string id = AddCredential("api", CredentialType::kBearer, "h", "", "tok");
  Make("http://h/f", true, id);
  auto src = NewSource("http://h/f");
  EXPECT_EQ(Sent(*src, "http://h/f"), "");
  EXPECT_EQ(Sent(*src, "http://h/g"), "");
  EXPECT_EQ(report_->Count(kCredHTTP), 1u);
  EXPECT_FALSE(Refuse(*src, "http://h/f", 401, {R"(Bearer realm="r")"}));
  EXPECT_EQ(src->auth.Refusal(),
            "a credential is available but not sent over plain HTTP "
            "(security.requireHttpsForCredentials)");
}

TEST_F(AuthTest, RequireHTTPSWithholdsStoredCredentialFromChallenge) {
  AddCredential("site", CredentialType::kBasic, "h", "u", "p");
  Make("http://h/f", true);
  auto src = NewSource("http://h/f");
  EXPECT_FALSE(Refuse(*src, "http://h/f", 401, {R"(Basic realm="r")"}));
  EXPECT_EQ(src->auth.Refusal(),
            "a credential is available but not sent over plain HTTP "
            "(security.requireHttpsForCredentials)");
  EXPECT_EQ(report_->Count(kCredHTTP), 1u);
}

TEST_F(AuthTest, NamedCredentialMissingOrUnusable) {
  std::string proxy = AddCredential("corp", CredentialType::kProxy, "h", "k", "s");
  Make("https://h/f", false, proxy);
  auto src = NewSource("https://h/f");
  EXPECT_EQ(Sent(*src, "https://h/f"), "");
  auto lines = report_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "credential type not usable for HTTP");
  EXPECT_EQ(lines[0].attrs, (core::StringMap{{"type", "proxy"}}));

  Make("https://h/f", false, "no-such-id");
  NewSource("https://h/f");
  NewSource("https://h/g");
  EXPECT_EQ(report_->Count("credential not found"), 1u);
}

TEST_F(AuthTest, UserNameOnlyIsAHint) {
  Make("http://u@h/f");
  auto src = NewSource("http://u@h/f");
  EXPECT_EQ(Sent(*src, "http://h/f"), "");
  EXPECT_TRUE(Refuse(*src, "http://h/f", 401, {R"(Basic realm="r")"}));
  EXPECT_EQ(Sent(*src, "http://h/f"), "Basic " + core::Base64Encode("u:"));
  // The name alone was refused: the store is searched once and has nothing for h.
  EXPECT_FALSE(Refuse(*src, "http://h/f", 401, {R"(Basic realm="r")"}));
  EXPECT_EQ(src->auth.Refusal(), "authentication required: no credential for h");
  EXPECT_FALSE(Refuse(*src, "http://h/f", 401, {R"(Basic realm="r")"}));
  EXPECT_EQ(src->auth.Refusal(), "authentication required: no credential for h");
}

TEST_F(AuthTest, UserNameFindsStoredCredential) {
  AddCredential("anyone", CredentialType::kBasic, "*", "someone", "x");
  Make("https://u@h/f");
  // The store's best match has another user name: only the name itself goes, as a hint.
  auto hinted = NewSource("https://u@h/f");
  EXPECT_EQ(Sent(*hinted, "https://h/f"), "Basic " + core::Base64Encode("u:"));

  AddCredential("mine", CredentialType::kBasic, "h", "u", "stored");
  auto matched = NewSource("https://u@h/f");
  EXPECT_EQ(Sent(*matched, "https://h/f"), "Basic " + core::Base64Encode("u:stored"));
}

TEST_F(AuthTest, StoredCredentialAnswersChallengeOnce) {
  AddCredential("site", CredentialType::kBasic, "h", "u", "p");
  Make("https://h/f");
  auto src = NewSource("https://h/f");
  EXPECT_EQ(Sent(*src, "https://h/f"), "");
  EXPECT_TRUE(Refuse(*src, "https://h/f", 401, {R"(Basic realm="r")"}));
  EXPECT_EQ(Sent(*src, "https://h/f"), kBasicUP);
  EXPECT_FALSE(Refuse(*src, "https://h/f", 401, {R"(Basic realm="r")"}));
  EXPECT_EQ(src->auth.Refusal(), "the server rejected the credential");
}

TEST_F(AuthTest, BasicSwitchesToDigestWhenOnlyDigestIsOffered) {
  Make("https://u:p@h/f");
  auto src = NewSource("https://u:p@h/f");
  auto req = Request(*src, "https://h/f");
  EXPECT_EQ(req.header.Get("Authorization"), kBasicUP);
  auto resp = Answer(401, req, {R"(Digest realm="r", nonce="n1", qop="auth")"});
  EXPECT_TRUE(requester_->auth().Challenge(core::Context::Background(), *src, resp));
  auto next = Request(*src, "https://h/f?x=1");
  EXPECT_TRUE(next.header.Get("Authorization").starts_with(R"(Digest username="u", realm="r")"));
  EXPECT_NE(next.header.Get("Authorization").find(R"(uri="/f?x=1")"), std::string::npos);
  EXPECT_NE(StampOf(next)->gen, 0u);
}

TEST_F(AuthTest, SchemePreferenceWhenBothAreOffered) {
  const std::vector<std::string> both = {R"(Digest realm="r", nonce="n", qop="auth")",
                                         R"(Basic realm="r")"};
  AddCredential("site", CredentialType::kBasic, "h", "u", "p");
  Make("https://h/f");
  auto over_https = NewSource("https://h/f");
  EXPECT_TRUE(Refuse(*over_https, "https://h/f", 401, both));
  EXPECT_EQ(Sent(*over_https, "https://h/f"), kBasicUP);
  auto over_http = NewSource("http://h/f");
  EXPECT_TRUE(Refuse(*over_http, "http://h/f", 401, both));
  EXPECT_TRUE(Sent(*over_http, "http://h/f").starts_with(R"(Digest username="u")"));
}

TEST_F(AuthTest, RedirectHops) {
  Make("http://u:p@h/f");
  auto src = NewSource("http://u:p@h/f");
  ASSERT_TRUE(Refuse(*src, "http://h/f", 401, {R"(Basic realm="r")"}));

  auto first = Request(*src, "http://h/f");
  auto stamp = StampOf(first);
  ASSERT_TRUE(stamp && stamp->copied);
  struct Row {
    const char* name;
    std::string url;
    bool strip;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"same host upgraded to https", "https://h/g", false, kBasicUP},
      {"https on another port", "https://h:8443/g", false, ""},
      {"http on another port", "http://h:8080/g", false, ""},
      {"stripped chain back on the host", "http://h/g", true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::HTTPRequest hop = first;  // the client copies the headers onto the hop
    hop.url = core::ParseURL(row.url).value();
    requester_->auth().AuthorizeHop(*stamp, hop, row.strip);
    EXPECT_EQ(hop.header.Get("Authorization"), row.want);
    EXPECT_EQ(stamp->sent, !row.want.empty());
  }

  // A 401 at the end of a chain that passed through another host.
  core::HTTPRequest hop = first;
  requester_->auth().AuthorizeHop(*stamp, hop, true);
  EXPECT_FALSE(
      requester_->auth().Challenge(core::Context::Background(), *src, Answer(401, hop, {"Basic"})));
  EXPECT_EQ(src->auth.Refusal(), "credentials are not sent across a redirect from another host");
}

TEST_F(AuthTest, LateChallengeForRequestSentBeforeAdoptionIsRetried) {
  Make("http://u:p@h/f");
  auto src = NewSource("http://u:p@h/f");
  auto early = Request(*src, "http://h/f");  // built while the credential was held back
  EXPECT_TRUE(Refuse(*src, "http://h/f", 401, {R"(Basic realm="r")"}));
  EXPECT_TRUE(requester_->auth().Challenge(core::Context::Background(), *src,
                                           Answer(401, early, {R"(Basic realm="r")"})));
  EXPECT_EQ(src->auth.Refusal(), "");
}

TEST_F(AuthTest, DowngradeReasons) {
  Make("https://u:p@h/f");
  auto src = NewSource("https://u:p@h/f");
  EXPECT_EQ(requester_->auth().Withheld(*src, core::ParseURL("http://h/f").value()),
            "redirected from HTTPS to plain HTTP: credentials are not sent");
  EXPECT_EQ(requester_->auth().Withheld(*src, core::ParseURL("https://h/f").value()), "");
  auto plain = NewSource("http://h/f");
  EXPECT_EQ(requester_->auth().Withheld(*plain, core::ParseURL("http://h/f").value()), "");
}

}  // namespace
}  // namespace dovrik::httpdl
