// Authentication on the scriptable server: curl's Digest against it, and hand-made answers that
// choose nonce counts, nonce reuse and user name forms.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "support/self_test_util.h"
#include "support/http_test_server.h"

namespace dovrik::testsupport {
namespace {

using testing::FetchOptions;
using testing::Fetcher;
using testing::HeadValue;
using testing::MustStart;

// Checks the scriptable server's Basic and Digest authentication as a client sees it. Each test
// starts its own server and installs a route with an "auth" object; digest routes begin with user
// alice, password pw and realm r, and the caller's fields override or extend these. One test
// leaves the digest exchange to curl. The other digest tests fetch once without credentials, take
// the nonce from the 401 challenge and let DigestAnswer compute the reply, so the realm, method
// and path fixed in it must match the route.
RouteValue DigestRoute(const std::string& path, RouteValue auth) {
  RouteValue fields = {{"scheme", "digest"}, {"user", "alice"}, {"password", "pw"}, {"realm", "r"}};
  fields.update(auth);
  return {{"path", path}, {"body", "ok"}, {"auth", fields}};
}

TEST(HTTPTestServer, DigestAuthenticationWithCurl) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  Fetcher fetch;
  for (std::string alg : {"MD5", "SHA-256", "MD5-sess", "SHA-256-sess"}) {
    SCOPED_TRACE(alg);
    // Each algorithm has its own path, so the log read below by path starts with this algorithm's
    // requests.
    std::string path = "/" + alg;
    ASSERT_TRUE(srv->SetRoute(DigestRoute(path, {{"algorithms", {alg}}})));
    auto got = fetch.Get(srv->Url(path), {.user = "alice", .password = "pw", .digest = true});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "ok");
    EXPECT_EQ(fetch.Get(srv->Url(path), {.user = "alice", .password = "x", .digest = true}).status,
              401);
    // Entry 0 is the request that drew the challenge and entry 1 is curl's answer to it. The
    // wrong-password fetch is logged after both, so these indexes hold.
    auto log = srv->Log(path);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].status, 401);
    auto authz = log[1].Header("Authorization").value_or("");
    EXPECT_NE(authz.find("algorithm=" + alg), std::string::npos) << authz;
  }
}

// Returns the digest of text as lower-case hex. The "-sess" suffix changes what gets hashed, not
// the hash function, so it is cut off first; without a suffix find gives npos and substr keeps the
// whole name. A base other than MD5 or SHA-256 selects SHA512-256.
std::string Hash(const std::string& algorithm, const std::string& text) {
  std::string base = algorithm.substr(0, algorithm.find("-sess"));
  const char* name = base == "MD5" ? "MD5" : base == "SHA-256" ? "SHA256" : "SHA512-256";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_get_digestbyname(name), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Answers digest challenges by hand, so nonce counts, nonce reuse and the user name's form are
// the test's to choose.
struct DigestAnswer {
  std::string nonce;
  std::string algorithm = "SHA-256-sess";
  std::string user = "alice";
  enum { kPlain, kUserhash, kExtended } name_form = kPlain;

  // Builds the complete header line for a GET of /d in realm r; another method, path or realm
  // would need a different ha1 or ha2. The server must reach the same response from its own copy
  // of the password, so passing a wrong one here changes only the response value.
  std::string Header(const std::string& nc, const std::string& password = "pw") const {
    const std::string cnonce = "c0ffee";
    std::string ha1 = Hash(algorithm, user + ":r:" + password);
    // The session variants bind ha1 to this nonce and cnonce, so ha1 has to be recomputed whenever
    // the nonce changes.
    if (algorithm.ends_with("-sess")) ha1 = Hash(algorithm, ha1 + ":" + nonce + ":" + cnonce);
    std::string ha2 = Hash(algorithm, "GET:/d");
    std::string response =
        Hash(algorithm, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    std::string name = fmt::format("username=\"{}\"", user);
    // Only the name sent changes with name_form. ha1 above is computed from the plain user name in
    // every form.
    if (name_form == kUserhash) {
      name = fmt::format("username=\"{}\", userhash=true", Hash(algorithm, user + ":r"));
    } else if (name_form == kExtended) {
      std::string encoded;
      // Each byte is escaped, letters included: "J" becomes %4A and "ä" becomes %C3%A4. Reading
      // the bytes as unsigned keeps those above 0x7F from turning into negative numbers.
      for (unsigned char c : user) encoded += fmt::format("%{:02X}", c);
      name = "username*=UTF-8''" + encoded;
    }
    return fmt::format(
        "Authorization: Digest {}, realm=\"r\", nonce=\"{}\", uri=\"/d\", algorithm={}, "
        "qop=auth, nc={}, cnonce=\"{}\", response=\"{}\", opaque=\"opq\"",
        name, nonce, algorithm, nc, cnonce, response);
  }
};

// Returns the quoted value that follows the first param=" in header, or an empty string when there
// is none. The 2 added to the name's length skips the equals sign and the opening quote.
std::string ParamOf(const std::string& header, const std::string& param) {
  auto at = header.find(param + "=\"");
  if (at == std::string::npos) return "";
  at += param.size() + 2;
  return header.substr(at, header.find('"', at) - at);
}

std::string NonceOf(const std::string& challenge) { return ParamOf(challenge, "nonce"); }

TEST(HTTPTestServer, DigestNonceCountsAndStaleNonces) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(
      srv->SetRoute(DigestRoute("/d", {{"algorithms", {"SHA-256-sess"}}, {"stale_after", 2}})));
  Fetcher fetch;
  auto challenge = fetch.Get(srv->Url("/d"));
  ASSERT_EQ(challenge.status, 401);
  // The nonce has to be in place before the rows are built, because Header hashes it into each
  // line. The algorithm stays at the default, which is the one the route offers.
  DigestAnswer answer{.nonce = NonceOf(HeadValue(challenge.head, "www-authenticate"))};
  ASSERT_FALSE(answer.nonce.empty()) << challenge.head;

  struct Row {
    const char* name;
    std::string header;
    long status;
    bool stale;
  };
  // The rows share one nonce and run in order. The wrong password does not use up count 2, which
  // the next row spends successfully. That is the second accepted use, so with stale_after at 2
  // the answer with count 3 is refused as stale. A nonce the server never issued is refused
  // without the stale mark.
  const Row rows[] = {
      {"first use", answer.Header("00000001"), 200, false},
      {"replayed count", answer.Header("00000001"), 401, false},
      {"wrong password", answer.Header("00000002", "bad"), 401, false},
      {"second use", answer.Header("00000002"), 200, false},
      {"worn-out nonce", answer.Header("00000003"), 401, true},
      {"unknown nonce", DigestAnswer{.nonce = "feed"}.Header("00000001"), 401, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = fetch.Get(srv->Url("/d"), {.headers = {row.header}});
    EXPECT_EQ(got.status, row.status);
    std::string www = HeadValue(got.head, "www-authenticate");
    EXPECT_EQ(www.find("stale=true") != std::string::npos, row.stale) << www;
    if (row.status == 200) {
      EXPECT_NE(HeadValue(got.head, "authentication-info").find("rspauth="), std::string::npos);
    }
  }
}

TEST(HTTPTestServer, DigestVariants) {
  struct Row {
    const char* name;
    RouteValue auth;
    DigestAnswer answer;
    // Runs parallel to statuses: counts[i] must be answered with statuses[i].
    std::vector<std::string> counts;  // nc of each answer to the first nonce
    std::vector<long> statuses;
  };
  // With "nc" set to exact, the refused count 3 does not move the expected value, so 2 is still
  // accepted after it. By default a jump from 1 to ff (255) passes, and 100 (256) then counts as
  // higher because the counts are hexadecimal.
  const Row rows[] = {
      {"SHA-512-256 with a hashed user name",
       {{"algorithms", {"SHA-512-256"}}, {"userhash", true}},
       {.algorithm = "SHA-512-256", .name_form = DigestAnswer::kUserhash},
       {"00000001"},
       {200}},
      {"MD5 with a UTF-8 user name",
       {{"algorithms", {"MD5"}}, {"charset", true}, {"user", "J\u00e4s\u00f8n"}},
       {.algorithm = "MD5", .user = "J\u00e4s\u00f8n", .name_form = DigestAnswer::kExtended},
       {"00000001", "00000002"},
       {200, 200}},
      {"counts must rise by one", {{"algorithms", {"SHA-256"}}, {"nc", "exact"}},
       {.algorithm = "SHA-256"}, {"00000001", "00000003", "00000002"}, {200, 401, 200}},
      {"counts may skip by default", {{"algorithms", {"SHA-256"}}}, {.algorithm = "SHA-256"},
       {"00000001", "000000ff", "00000100"}, {200, 200, 200}},
  };
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  Fetcher fetch;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row installs its route at /d again, since that is the path DigestAnswer hashes.
    ASSERT_TRUE(srv->SetRoute(DigestRoute("/d", row.auth)));
    auto challenge = fetch.Get(srv->Url("/d"));
    // The table cannot know the nonce, so a copy of the row's answer receives it once the
    // challenge has arrived.
    DigestAnswer answer = row.answer;
    answer.nonce = NonceOf(HeadValue(challenge.head, "www-authenticate"));
    for (size_t i = 0; i < row.counts.size(); ++i) {
      EXPECT_EQ(fetch.Get(srv->Url("/d"), {.headers = {answer.Header(row.counts[i])}}).status,
                row.statuses[i])
          << row.counts[i];
    }
  }
}

TEST(HTTPTestServer, DigestNextNonce) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->SetRoute(DigestRoute("/d", {{"algorithms", {"SHA-256"}}, {"nextnonce", true}})));
  Fetcher fetch;
  DigestAnswer answer{.nonce = NonceOf(HeadValue(fetch.Get(srv->Url("/d")).head, "www-authenticate")),
                      .algorithm = "SHA-256"};
  auto first = fetch.Get(srv->Url("/d"), {.headers = {answer.Header("00000001")}});
  ASSERT_EQ(first.status, 200);
  std::string next = ParamOf(HeadValue(first.head, "authentication-info"), "nextnonce");
  ASSERT_FALSE(next.empty()) << first.head;
  EXPECT_NE(next, answer.nonce);
  // The count starts again at 1 because it belongs to the nonce. The same count under the old
  // nonce would be a replay.
  answer.nonce = next;
  EXPECT_EQ(fetch.Get(srv->Url("/d"), {.headers = {answer.Header("00000001")}}).status, 200);
}

TEST(HTTPTestServer, BasicAuthentication) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  // No realm is given here, so the challenge checked below shows the server's default, "test".
  ASSERT_TRUE(srv->SetRoute({{"path", "/b"},
                             {"body", "in"},
                             {"auth", {{"scheme", "basic"}, {"user", "u"}, {"password", "p"}}}}));
  Fetcher fetch;
  auto none = fetch.Get(srv->Url("/b"));
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(HeadValue(none.head, "www-authenticate"), "Basic realm=\"test\"");
  EXPECT_EQ(fetch.Get(srv->Url("/b"), {.user = "u", .password = "p"}).status, 200);
  EXPECT_EQ(fetch.Get(srv->Url("/b"), {.user = "u", .password = "x"}).status, 401);
}

}  // namespace
}  // namespace dovrik::testsupport
