#include "support/http_test_server.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/curl_fetch.h"
#include "support/generated_content.h"

namespace dovrik::testsupport {
namespace {

using testing::FetchOptions;
using testing::Fetcher;
using testing::HeadValue;

std::unique_ptr<HTTPTestServer> MustStart(HTTPTestServerOptions options = {}) {
  auto server = HTTPTestServer::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

TEST(GeneratedContent, RangesAgreeWithTheWholeAndNeverRepeat) {
  constexpr uint64_t kSize = 3 * kGeneratedBlock + 123;
  std::string whole = GeneratedBytes(5, 0, kSize);
  ASSERT_EQ(whole.size(), kSize);
  // Pieces cut across block boundaries are the same bytes as the whole.
  EXPECT_EQ(GeneratedBytes(5, kGeneratedBlock - 7, 20), whole.substr(kGeneratedBlock - 7, 20));
  EXPECT_EQ(GeneratedSHA256(5, 100, kSize - 100), SHA256Hex(whole.substr(100)));
  // Another seed, or the same bytes one block further, differ.
  EXPECT_NE(GeneratedBytes(6, 0, 64), whole.substr(0, 64));
  EXPECT_NE(whole.substr(kGeneratedBlock, 4096), whole.substr(0, 4096));
}

TEST(HTTPTestServer, ServesGeneratedContentAndRangesOfIt) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  constexpr uint64_t kSize = (5 << 20) + 17;
  srv->SetRoute({{"path", "/gen"}, {"generate", {{"seed", 42}, {"size", kSize}}}});
  Fetcher fetch;
  auto whole = fetch.Get(srv->Url("/gen"));
  ASSERT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(SHA256Hex(whole.body), GeneratedSHA256(42, 0, kSize));

  auto part = fetch.Get(srv->Url("/gen"), {.range = "1000000-2999999"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(HeadValue(part.head, "content-range"), fmt::format("bytes 1000000-2999999/{}", kSize));
  EXPECT_EQ(part.body, GeneratedBytes(42, 1000000, 2000000));
}

TEST(HTTPTestServer, AnswersRangesAndIfRangeAsDeclared) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  const std::string lm = "Wed, 21 Oct 2015 07:28:00 GMT";
  srv->SetRoute({{"path", "/f"}, {"body", std::string(1000, 'x')}, {"etag", "\"v1\""},
                 {"last_modified", lm}});
  srv->SetRoute({{"path", "/weak"}, {"body", "abcdef"}, {"etag", "W/\"w\""}});
  srv->SetRoute({{"path", "/noranges"}, {"body", "abcdef"}, {"ranges", false}});
  srv->SetRoute({{"path", "/empty"}, {"body", ""}});
  struct Row {
    const char* name;
    const char* path;
    std::string range;
    std::vector<std::string> headers;
    long status;
    std::string content_range;
    size_t length;
  };
  const Row rows[] = {
      {"first byte", "/f", "0-0", {}, 206, "bytes 0-0/1000", 1},
      {"suffix", "/f", "-10", {}, 206, "bytes 990-999/1000", 10},
      {"open end", "/f", "900-", {}, 206, "bytes 900-999/1000", 100},
      {"end past the size", "/f", "900-5000", {}, 206, "bytes 900-999/1000", 100},
      {"start at the size", "/f", "1000-", {}, 416, "bytes */1000", 0},
      {"reversed range ignored", "/f", "5-2", {}, 200, "", 1000},
      {"multi-range served whole", "/f", "0-1,5-6", {}, 200, "", 1000},
      {"ranges off", "/noranges", "0-1", {}, 200, "", 6},
      {"empty file", "/empty", "0-0", {}, 416, "bytes */0", 0},
      {"If-Range same ETag", "/f", "0-9", {"If-Range: \"v1\""}, 206, "bytes 0-9/1000", 10},
      {"If-Range other ETag", "/f", "0-9", {"If-Range: \"v0\""}, 200, "", 1000},
      {"If-Range same date", "/f", "0-9", {"If-Range: " + lm}, 206, "bytes 0-9/1000", 10},
      {"If-Range other date", "/f", "0-9", {"If-Range: Thu, 22 Oct 2015 07:28:00 GMT"}, 200, "",
       1000},
      {"If-Range weak ETag never matches", "/weak", "0-1", {"If-Range: W/\"w\""}, 200, "", 6},
  };
  Fetcher fetch;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = fetch.Get(srv->Url(row.path), {.range = row.range, .headers = row.headers});
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(HeadValue(got.head, "content-range"), row.content_range);
    if (row.status != 416) {
      EXPECT_EQ(got.body.size(), row.length);
    }
  }
}

TEST(HTTPTestServer, LogsEveryRequestWithItsHeadersAndConnection) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  srv->SetRoute({{"path", "/a"}, {"body", "hello"}});
  Fetcher fetch;
  fetch.Get(srv->Url("/a?x=1"), {.range = "1-2", .headers = {"Cookie: k=v"}});
  fetch.Get(srv->Url("/a"), {.head = true});
  fetch.Get(srv->Url("/missing"));

  auto log = srv->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/a?x=1");
  EXPECT_EQ(log[0].path, "/a");
  EXPECT_EQ(log[0].range, "bytes=1-2");
  EXPECT_EQ(log[0].Header("cookie"), "k=v");
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[0].bytes_sent, 2);
  EXPECT_TRUE(log[0].complete);
  EXPECT_EQ(log[1].method, "HEAD");
  EXPECT_EQ(log[1].bytes_sent, 0);
  EXPECT_FALSE(log[1].HasHeader("Cookie"));
  EXPECT_EQ(log[2].status, 404);
  EXPECT_EQ(log[2].route, "");
  // One handle, one kept-alive connection.
  EXPECT_EQ(log[0].connection, log[2].connection);
  EXPECT_EQ(srv->RequestCount("/a"), 2u);

  ASSERT_FALSE(srv->ClearLog());
  EXPECT_TRUE(srv->Log().empty());
}

TEST(HTTPTestServer, RefusesUnknownRouteFields) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  core::Error err;
  EXPECT_NONFATAL_FAILURE(err = srv->SetRoute({{"path", "/x"}, {"bodyy", "typo"}}), "bodyy");
  EXPECT_NE(err.Message().find("unknown field"), std::string::npos) << err.Message();
}

nlohmann::json DigestRoute(const std::string& path, nlohmann::json auth) {
  auth.update({{"scheme", "digest"}, {"user", "alice"}, {"password", "pw"}, {"realm", "r"}});
  return {{"path", path}, {"body", "ok"}, {"auth", auth}};
}

TEST(HTTPTestServer, DigestAuthenticationWithCurl) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  Fetcher fetch;
  for (std::string alg : {"MD5", "SHA-256", "MD5-sess", "SHA-256-sess"}) {
    SCOPED_TRACE(alg);
    std::string path = "/" + alg;
    srv->SetRoute(DigestRoute(path, {{"algorithms", {alg}}}));
    auto got = fetch.Get(srv->Url(path), {.user = "alice", .password = "pw", .digest = true});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "ok");
    EXPECT_EQ(fetch.Get(srv->Url(path), {.user = "alice", .password = "x", .digest = true}).status,
              401);
    auto log = srv->Log(path);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].status, 401);
    auto authz = log[1].Header("Authorization").value_or("");
    EXPECT_NE(authz.find("algorithm=" + alg), std::string::npos) << authz;
  }
}

// Answers digest challenges by hand, so nonce counts and nonce reuse are the test's to choose.
struct DigestAnswer {
  std::string nonce;
  std::string Header(const std::string& nc, const std::string& password = "pw") const {
    const std::string cnonce = "c0ffee";
    std::string ha1 = SHA256Hex(SHA256Hex("alice:r:" + password) + ":" + nonce + ":" + cnonce);
    std::string ha2 = SHA256Hex("GET:/d");
    std::string response = SHA256Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    return fmt::format(
        "Authorization: Digest username=\"alice\", realm=\"r\", nonce=\"{}\", uri=\"/d\", "
        "algorithm=SHA-256-sess, qop=auth, nc={}, cnonce=\"{}\", response=\"{}\", "
        "opaque=\"opq\"",
        nonce, nc, cnonce, response);
  }
};

std::string NonceOf(const std::string& challenge) {
  auto at = challenge.find("nonce=\"");
  if (at == std::string::npos) return "";
  at += 7;
  return challenge.substr(at, challenge.find('"', at) - at);
}

TEST(HTTPTestServer, DigestNonceCountsAndStaleNonces) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  srv->SetRoute(DigestRoute("/d", {{"algorithms", {"SHA-256-sess"}}, {"stale_after", 2}}));
  Fetcher fetch;
  auto challenge = fetch.Get(srv->Url("/d"));
  ASSERT_EQ(challenge.status, 401);
  DigestAnswer answer{NonceOf(HeadValue(challenge.head, "www-authenticate"))};
  ASSERT_FALSE(answer.nonce.empty()) << challenge.head;

  struct Row {
    const char* name;
    std::string header;
    long status;
    bool stale;
  };
  const Row rows[] = {
      {"first use", answer.Header("00000001"), 200, false},
      {"replayed count", answer.Header("00000001"), 401, false},
      {"wrong password", answer.Header("00000002", "bad"), 401, false},
      {"second use", answer.Header("00000002"), 200, false},
      {"worn-out nonce", answer.Header("00000003"), 401, true},
      {"unknown nonce", DigestAnswer{"feed"}.Header("00000001"), 401, false},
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

TEST(HTTPTestServer, BasicAuthentication) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  srv->SetRoute({{"path", "/b"},
                 {"body", "in"},
                 {"auth", {{"scheme", "basic"}, {"user", "u"}, {"password", "p"}}}});
  Fetcher fetch;
  auto none = fetch.Get(srv->Url("/b"));
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(HeadValue(none.head, "www-authenticate"), "Basic realm=\"test\"");
  EXPECT_EQ(fetch.Get(srv->Url("/b"), {.user = "u", .password = "p"}).status, 200);
  EXPECT_EQ(fetch.Get(srv->Url("/b"), {.user = "u", .password = "x"}).status, 401);
}

TEST(HTTPTestServer, BrokenResponsesEndAsDeclared) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  nlohmann::json gen = {{"seed", 3}, {"size", 100000}};
  struct Row {
    const char* name;
    nlohmann::json route;
    CURLcode code;
    size_t received;
  };
  const Row rows[] = {
      {"truncated", {{"generate", gen}, {"truncate_after", 5000}}, CURLE_PARTIAL_FILE, 5000},
      {"reset", {{"generate", gen}, {"reset_after", 7000}}, CURLE_RECV_ERROR, 7000},
      {"chunked", {{"generate", gen}, {"chunked", true}, {"chunk_size", 1000}}, CURLE_OK, 100000},
      {"chunked without the last chunk",
       {{"generate", gen}, {"chunked", true}, {"omit_last_chunk", true}},
       CURLE_PARTIAL_FILE,
       100000},
      {"close-delimited", {{"generate", gen}, {"no_length", true}}, CURLE_OK, 100000},
      {"stalled then resumed", {{"generate", gen}, {"stall_after", 10}, {"stall_seconds", 0.3}},
       CURLE_OK, 100000},
  };
  Fetcher fetch;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    nlohmann::json route = row.route;
    route["path"] = "/broken";
    srv->SetRoute(route);
    auto got = fetch.Get(srv->Url("/broken"));
    EXPECT_EQ(got.code, row.code) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.body.size(), row.received);
    EXPECT_EQ(got.body, GeneratedBytes(3, 0, got.body.size()));
  }
}

TEST(HTTPTestServer, RoutesChangeAfterRequestsAndOnRequest) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  srv->SetRoute({{"path", "/v"},
                 {"body", "one"},
                 {"etag", "\"1\""},
                 {"next_after", 2},
                 {"next", {{"status", 410}, {"body", "gone"}}}});
  srv->SetRoute({{"path", "/busy"}, {"status", 503}, {"retry_after", 7}});
  Fetcher fetch;
  EXPECT_EQ(fetch.Get(srv->Url("/v")).body, "one");
  EXPECT_EQ(fetch.Get(srv->Url("/v")).body, "one");
  auto third = fetch.Get(srv->Url("/v"));
  EXPECT_EQ(third.status, 410);
  EXPECT_EQ(HeadValue(third.head, "etag"), "\"1\"");
  srv->UpdateRoute("/v", {{"status", 200}, {"body", "two"}, {"etag", "\"2\""}});
  auto fourth = fetch.Get(srv->Url("/v"));
  EXPECT_EQ(fourth.body, "two");
  EXPECT_EQ(HeadValue(fourth.head, "etag"), "\"2\"");
  auto busy = fetch.Get(srv->Url("/busy"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(HeadValue(busy.head, "retry-after"), "7");
}

TEST(HTTPTestServer, RequestsOverTheCapAreTurnedAway) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  srv->SetRoute({{"path", "/slow"},
                 {"body", "done"},
                 {"delay", 1.0},
                 {"max_concurrent", 1},
                 {"over_status", 429},
                 {"over_headers", {{"Retry-After", "1"}}}});
  long first = 0;
  std::thread t([&] {
    Fetcher f;
    first = f.Get(srv->Url("/slow")).status;
  });
  // The first request is being answered for a second; wait until the server holds it.
  for (int i = 0; i < 100 && srv->RequestCount("/slow") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Fetcher fetch;
  auto second = fetch.Get(srv->Url("/slow"));
  t.join();
  EXPECT_EQ(first, 200);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(HeadValue(second.head, "retry-after"), "1");
}

TEST(HTTPTestServer, RedirectsToAnotherLoopbackHost) {
  auto a = MustStart();
  auto b = MustStart({.host = "127.0.0.2"});
  ASSERT_TRUE(a && b);
  b->SetRoute({{"path", "/target"}, {"body", "there"}});
  a->SetRoute({{"path", "/go"}, {"redirect", b->Url("/target")}, {"status", 307}});
  Fetcher fetch;
  auto got = fetch.Get(a->Url("/go"), {.headers = {"Cookie: c=1"}, .follow = true});
  EXPECT_EQ(got.body, "there");
  EXPECT_EQ(a->Log("/go").at(0).status, 307);
  auto hop = b->Log("/target");
  ASSERT_EQ(hop.size(), 1u);
  EXPECT_EQ(hop[0].Header("Host"), fmt::format("127.0.0.2:{}", b->Port()));
}

TEST(HTTPTestServer, HTTPSTrustedThroughItsCA) {
  auto srv = MustStart({.tls = true});
  auto expired = MustStart({.tls = true, .cert = {.expired = true}});
  ASSERT_TRUE(srv && expired);
  EXPECT_EQ(srv->Url("/t").substr(0, 8), "https://");
  srv->SetRoute({{"path", "/t"}, {"body", "tls"}});
  expired->SetRoute({{"path", "/t"}, {"body", "tls"}});
  Fetcher fetch;
  auto ok = fetch.Get(srv->Url("/t"), {.ca_file = srv->CAFile()});
  EXPECT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_EQ(ok.body, "tls");
  EXPECT_EQ(fetch.Get(srv->Url("/t")).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fetch.Get(expired->Url("/t"), {.ca_file = expired->CAFile()}).code,
            CURLE_PEER_FAILED_VERIFICATION);
}

TEST(HTTPTestServer, StartWithoutPythonSaysWhatIsMissing) {
  auto srv = HTTPTestServer::Start({.python = "python3-not-installed"});
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().Message(),
            "testsupport: python3-not-installed not found in PATH (scripts/setup installs it)");
}

}  // namespace
}  // namespace dovrik::testsupport
