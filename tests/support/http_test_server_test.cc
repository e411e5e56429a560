/*
 * Exercises the scriptable HTTP server from outside: each server test starts an instance,
 * describes answers as route fields, fetches them with curl and compares what arrived with what
 * the route declared. Generated content ties the two ends together, since a seed, offset and
 * length determine the bytes and a body can be checked without being stored. Table-driven tests
 * often install their route again at the same path for each row, so the rows run one after
 * another. The server's request log and connection counts give its own view of the exchange. Where
 * curl cannot tell two endings apart, a small OpenSSL client reads the stream instead.
 */
#include "support/http_test_server.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/scoped_temp_dir.h"
#include "support/self_test_util.h"
#include "support/generated_content.h"

namespace dovrik::testsupport {
namespace {

using testing::FetchOptions;
using testing::Fetcher;
using testing::HeadValue;
using testing::MustStart;

TEST(GeneratedContent, RangesAgreeWithTheWholeAndNeverRepeat) {
  // Three full blocks and a partial one, so the whole crosses block boundaries and ends inside a
  // block. The 20-byte piece below takes 7 bytes from the first block and 13 from the second.
  constexpr uint64_t kSize = 3 * kGeneratedBlock + 123;
  std::string whole = GeneratedBytes(5, 0, kSize);
  ASSERT_EQ(whole.size(), kSize);
  // Pieces cut across block boundaries are the same bytes as the whole.
  EXPECT_EQ(GeneratedBytes(5, kGeneratedBlock - 7, 20), whole.substr(kGeneratedBlock - 7, 20));
  // The hash helper takes an offset and a length, so it must agree with hashing the tail of the
  // whole.
  EXPECT_EQ(GeneratedSHA256(5, 100, kSize - 100), SHA256Hex(whole.substr(100)));
  // Another seed, or the same bytes one block further, differ.
  EXPECT_NE(GeneratedBytes(6, 0, 64), whole.substr(0, 64));
  EXPECT_NE(whole.substr(kGeneratedBlock, 4096), whole.substr(0, 4096));
}

TEST(HTTPTestServer, ServesGeneratedContentAndRangesOfIt) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  // 5 MiB and 17 bytes, 5242897 in all, so the size is not a round number of blocks or buffers.
  constexpr uint64_t kSize = (5 << 20) + 17;
  ASSERT_TRUE(srv->SetRoute({{"path", "/gen"}, {"generate", {{"seed", 42}, {"size", kSize}}}}));
  Fetcher fetch;
  auto whole = fetch.Get(srv->Url("/gen"));
  ASSERT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(SHA256Hex(whole.body), GeneratedSHA256(42, 0, kSize));

  auto part = fetch.Get(srv->Url("/gen"), {.range = "1000000-2999999"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(HeadValue(part.head, "content-range"), fmt::format("bytes 1000000-2999999/{}", kSize));
  // Both ends of a byte range are inclusive: 1000000-2999999 is 2000000 bytes.
  EXPECT_EQ(part.body, GeneratedBytes(42, 1000000, 2000000));
}

TEST(HTTPTestServer, AnswersRangesAndIfRangeAsDeclared) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  const std::string lm = "Wed, 21 Oct 2015 07:28:00 GMT";
  ASSERT_TRUE(srv->SetRoute({{"path", "/f"},
                             {"body", std::string(1000, 'x')},
                             {"etag", "\"v1\""},
                             {"last_modified", lm}}));
  ASSERT_TRUE(srv->SetRoute({{"path", "/weak"}, {"body", "abcdef"}, {"etag", "W/\"w\""}}));
  ASSERT_TRUE(srv->SetRoute({{"path", "/noranges"}, {"body", "abcdef"}, {"ranges", false}}));
  ASSERT_TRUE(srv->SetRoute({{"path", "/empty"}, {"body", ""}}));
  ASSERT_TRUE(srv->SetRoute(
      {{"path", "/careless"}, {"body", "abcdef"}, {"etag", "\"1\""}, {"if_range", false}}));
  // range is what curl puts after "bytes=". An empty content_range expects HeadValue to give an
  // empty string. length is not compared for a 416, whose body is left open.
  struct Row {
    const char* name;
    const char* path;
    std::string range;
    std::vector<std::string> headers;
    long status;
    std::string content_range;
    size_t length;
  };
  // A suffix range counts from the end, so -10 of 1000 bytes is 990-999, and an end past the size
  // is cut to the last byte. A start at or beyond the size gives 416, while a range the server
  // does not serve gives the whole body with 200. If-Range must match the ETag or date for a 206,
  // and a weak ETag does not match even itself. With "if_range" off the header is ignored, so the
  // stale "0" still gets a part.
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
      {"If-Range ignored", "/careless", "0-1", {"If-Range: \"0\""}, 206, "bytes 0-1/6", 2},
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
  ASSERT_TRUE(srv->SetRoute({{"path", "/a"}, {"body", "hello"}}));
  Fetcher fetch;
  // The query string stays in target but is left out of path and of route matching. X-Latin1 ends
  // in a lone byte 0xe9, which is not valid UTF-8, while X-Utf8 carries the same letter as two
  // bytes.
  fetch.Get(srv->Url("/a?x=1"),
            {.range = "1-2", .headers = {"Cookie: k=v", "X-Latin1: caf\xe9", "X-Utf8: caf\u00e9"}});
  fetch.Get(srv->Url("/a"), {.head = true});
  fetch.Get(srv->Url("/missing"));

  auto log = srv->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/a?x=1");
  EXPECT_EQ(log[0].path, "/a");
  EXPECT_EQ(log[0].range, "bytes=1-2");
  EXPECT_EQ(log[0].Header("cookie"), "k=v");
  // Header bytes come back exactly as sent, UTF-8 or not.
  EXPECT_EQ(log[0].Header("x-latin1"), "caf\xe9");
  EXPECT_EQ(log[0].Header("x-utf8"), "caf\u00e9");
  EXPECT_EQ(log[0].status, 206);
  // Bytes 1-2 of "hello" are "el". Only body bytes are counted, which is why the HEAD request logs
  // 0.
  EXPECT_EQ(log[0].bytes_sent, 2);
  EXPECT_TRUE(log[0].complete);
  EXPECT_EQ(log[1].method, "HEAD");
  EXPECT_EQ(log[1].bytes_sent, 0);
  // Headers given to one Get must not carry over to the next one on the same Fetcher.
  EXPECT_FALSE(log[1].HasHeader("Cookie"));
  EXPECT_EQ(log[2].status, 404);
  EXPECT_EQ(log[2].route, "");
  // One handle, one kept-alive connection.
  EXPECT_EQ(log[0].connection, log[2].connection);
  // The GET with a query and the HEAD both count for /a; the 404 for /missing does not.
  EXPECT_EQ(srv->RequestCount("/a"), 2u);
  auto conns = srv->ConnectionStats();
  EXPECT_EQ(conns.accepted, 1);
  EXPECT_EQ(conns.open, 1);

  ASSERT_TRUE(srv->ClearLog());
  EXPECT_TRUE(srv->Log().empty());
}

TEST(HTTPTestServer, RefusesUnknownRouteFields) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  // Declared outside the macro so that the result can be examined after it. SetRoute has to do two
  // things with a bad field: record a test failure that names it, which the macro catches and
  // requires, and return an error.
  core::Result<void> set;
  EXPECT_NONFATAL_FAILURE(set = srv->SetRoute({{"path", "/x"}, {"bodyy", "typo"}}), "bodyy");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().Message().find("unknown field"), std::string::npos)
      << set.error().Message();
}

TEST(HTTPTestServer, BrokenResponsesEndAsDeclared) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  RouteValue gen = {{"seed", 3}, {"size", 100000}};
  struct Row {
    const char* name;
    RouteValue route;
    CURLcode code;
    size_t received;
  };
  // The codes follow from how curl learns where a body ends. A missing tail is an error when a
  // length or a last chunk was due, even if all 100000 bytes came, as in the row without the last
  // chunk. With no_length the close itself is the end, so the same bytes count as complete. A
  // stall only delays the transfer.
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
    // The rows are const, so the path is added to a copy.
    RouteValue route = row.route;
    route["path"] = "/broken";
    ASSERT_TRUE(srv->SetRoute(route));
    auto got = fetch.Get(srv->Url("/broken"));
    EXPECT_EQ(got.code, row.code) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.body.size(), row.received);
    // Compares with a prefix as long as what arrived, so a cut body must still hold the right
    // bytes up to the cut.
    EXPECT_EQ(got.body, GeneratedBytes(3, 0, got.body.size()));
  }
}

TEST(HTTPTestServer, RoutesChangeAfterRequestsAndOnRequest) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  // The first two requests get this route. From the third on, "next" is laid over it, so the
  // status turns to 410 while the ETag, which "next" does not name, stays "1".
  ASSERT_TRUE(srv->SetRoute({{"path", "/v"},
                             {"body", "one"},
                             {"etag", "\"1\""},
                             {"next_after", 2},
                             {"next", {{"status", 410}, {"body", "gone"}}}}));
  ASSERT_TRUE(srv->SetRoute({{"path", "/busy"}, {"status", 503}, {"retry_after", 7}}));
  Fetcher fetch;
  EXPECT_EQ(fetch.Get(srv->Url("/v")).body, "one");
  EXPECT_EQ(fetch.Get(srv->Url("/v")).body, "one");
  auto third = fetch.Get(srv->Url("/v"));
  EXPECT_EQ(third.status, 410);
  EXPECT_EQ(HeadValue(third.head, "etag"), "\"1\"");
  // The route now answers 410, so the status is set back along with the new body and ETag.
  ASSERT_TRUE(srv->UpdateRoute("/v", {{"status", 200}, {"body", "two"}, {"etag", "\"2\""}}));
  auto fourth = fetch.Get(srv->Url("/v"));
  EXPECT_EQ(fourth.body, "two");
  EXPECT_EQ(HeadValue(fourth.head, "etag"), "\"2\"");
  auto busy = fetch.Get(srv->Url("/busy"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(HeadValue(busy.head, "retry-after"), "7");
}

TEST(HTTPTestServer, RequestsOverTheCapAreTurnedAway) {
  // over holds the fields that say how a request above the limit is refused. A reset connection
  // delivers no status line, hence status 0.
  struct Row {
    const char* name;
    RouteValue over;
    long status;
    CURLcode code;
  };
  const Row rows[] = {
      {"429 with Retry-After",
       {{"over_status", 429}, {"over_headers", {{"Retry-After", "1"}}}},
       429,
       CURLE_OK},
      {"reset", {{"over_reset", true}}, 0, CURLE_RECV_ERROR},
  };
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RouteValue route = {{"path", "/slow"}, {"body", "done"}, {"delay", 1.0}, {"max_concurrent", 1}};
    route.update(row.over);
    ASSERT_TRUE(srv->SetRoute(route));
    // Requests logged for the previous row would otherwise satisfy the wait below before this
    // row's first request has arrived.
    ASSERT_TRUE(srv->ClearLog());
    long first = 0;
    // Nothing between here and join may leave the test early, since destroying a joinable thread
    // ends the process; the checks in between are therefore EXPECT, not ASSERT. The thread uses
    // its own Fetcher, and first is read only after the join.
    std::thread t([&] {
      Fetcher f;
      first = f.Get(srv->Url("/slow")).status;
    });
    // The first request is held for a second; wait until the server has it.
    EXPECT_TRUE(srv->WaitForRequests("/slow", 1));
    Fetcher fetch;
    auto second = fetch.Get(srv->Url("/slow"));
    t.join();
    EXPECT_EQ(first, 200);
    EXPECT_EQ(second.status, row.status);
    EXPECT_EQ(second.code, row.code) << curl_easy_strerror(second.code);
    if (row.status == 429) {
      EXPECT_EQ(HeadValue(second.head, "retry-after"), "1");
    }
  }
}

TEST(HTTPTestServer, RateCapSlowsEachConnection) {
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->SetRoute(
      {{"path", "/r"}, {"generate", {{"seed", 1}, {"size", 200000}}}, {"rate", 400000}}));
  Fetcher fetch;
  // The steady clock does not jump when the system time is set, so an adjustment during the fetch
  // cannot make took look shorter.
  auto start = std::chrono::steady_clock::now();
  auto got = fetch.Get(srv->Url("/r"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.body.size(), 200000u);
  // 0.5 s at the cap; only the lower bound is safe on a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(350));
}

// Turns a hex digest into the base64 of its raw bytes, the form used in the Repr-Digest header.
// Digits are taken in pairs, and an odd one at the end is dropped.
std::string Base64(const std::string& hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  // EVP_EncodeBlock also writes a terminating NUL, so the buffer needs one byte more than the
  // text. For 32 raw bytes that is 44 + 1; the returned count leaves the NUL out, and the resize
  // below removes it.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(HTTPTestServer, ServesFilesWithTheirHeaders) {
  // Declared before the server, so it is destroyed after it and the file stays in place while the
  // server may still read it.
  platform::ScopedTempDir dir;
  ASSERT_TRUE(WriteGeneratedFile(dir.Path("f.bin"), 11, 300000));
  auto srv = MustStart();
  ASSERT_TRUE(srv);
  // headers_b64 passes a value as encoded bytes, which lets X-Latin1 come back with the single
  // byte 0xe9 where X-Utf8 comes back with two bytes.
  ASSERT_TRUE(srv->SetRoute({{"path", "/f"},
                             {"file", dir.Path("f.bin")},
                             {"repr_digest", {"sha-256"}},
                             {"content_md5", true},
                             {"content_disposition", "attachment; filename*=UTF-8''na%C3%AFve.bin"},
                             {"headers", {{"X-Extra", "1"}, {"X-Utf8", "caf\u00e9"}}},
                             {"headers_b64", {{"X-Latin1", "Y2Fm6Q=="}}}}));
  ASSERT_TRUE(srv->SetRoute({{"path", "/nohead"}, {"body", "x"}, {"head_status", 405}}));
  Fetcher fetch;
  auto got = fetch.Get(srv->Url("/f"));
  EXPECT_EQ(SHA256Hex(got.body), GeneratedSHA256(11, 0, 300000));
  // The header wraps the base64 value in colons, as structured fields write byte sequences.
  EXPECT_EQ(HeadValue(got.head, "repr-digest"),
            "sha-256=:" + Base64(GeneratedSHA256(11, 0, 300000)) + ":");
  // An MD5 digest has 16 bytes, which base64 writes as 24 characters.
  EXPECT_EQ(HeadValue(got.head, "content-md5").size(), 24u);
  EXPECT_EQ(HeadValue(got.head, "content-disposition"),
            "attachment; filename*=UTF-8''na%C3%AFve.bin");
  EXPECT_EQ(HeadValue(got.head, "x-extra"), "1");
  EXPECT_EQ(HeadValue(got.head, "x-utf8"), "caf\u00e9");
  EXPECT_EQ(HeadValue(got.head, "x-latin1"), "caf\xe9");
  // Of 300000 bytes, those from offset 299990 on are the last 10.
  auto part = fetch.Get(srv->Url("/f"), {.range = "299990-"});
  EXPECT_EQ(part.body, GeneratedBytes(11, 299990, 10));

  // A HEAD answer must announce the full length although no body follows. head_status changes the
  // answer to HEAD requests, so /nohead gives 405 here.
  auto head = fetch.Get(srv->Url("/f"), {.head = true});
  EXPECT_EQ(HeadValue(head.head, "content-length"), "300000");
  EXPECT_EQ(fetch.Get(srv->Url("/nohead"), {.head = true}).status, 405);
}

TEST(HTTPTestServer, RedirectsToAnotherLoopbackHost) {
  auto a = MustStart();
  auto b = MustStart({.host = "127.0.0.2"});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->SetRoute({{"path", "/target"}, {"body", "there"}}));
  ASSERT_TRUE(a->SetRoute({{"path", "/go"}, {"redirect", b->Url("/target")}, {"status", 307}}));
  Fetcher fetch;
  auto got = fetch.Get(a->Url("/go"), {.headers = {"Cookie: c=1"}, .follow = true});
  EXPECT_EQ(got.body, "there");
  EXPECT_EQ(a->Log("/go").at(0).status, 307);
  auto hop = b->Log("/target");
  ASSERT_EQ(hop.size(), 1u);
  // The Host header must name the second server, not the one that sent the redirect.
  EXPECT_EQ(hop[0].Header("Host"), fmt::format("127.0.0.2:{}", b->Port()));
}

// Result of ReadTLSToEnd. If the connection or the handshake fails, data is empty and close_notify
// stays false.
struct TLSRead {
  std::string data;
  bool close_notify = false;  // the stream ended with close_notify, not a bare TCP close
};

// Sends a GET for path over TLS and reads until the stream ends.
TLSRead ReadTLSToEnd(HTTPTestServer& srv, const std::string& path) {
  TLSRead out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Trusts the server's own CA and requires verification, so a certificate it did not sign stops
  // the handshake before the request is sent.
  SSL_CTX_load_verify_locations(ctx, srv.CAFile().c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  BIO* bio = BIO_new_ssl_connect(ctx);
  BIO_set_conn_hostname(bio, fmt::format("{}:{}", srv.Host(), srv.Port()).c_str());
  SSL* ssl = nullptr;
  // Only lends the pointer: the SSL object belongs to the BIO chain and is released with it by
  // BIO_free_all, so it must not be freed separately.
  BIO_get_ssl(bio, &ssl);
  // The request does not ask for the connection to be closed, and the read loop runs until the
  // stream ends. The path should therefore name a route whose answer ends with a close.
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, srv.Host());
  if (BIO_do_connect(bio) == 1 && BIO_write(bio, req.data(), static_cast<int>(req.size())) > 0) {
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.data.append(buf, static_cast<size_t>(n));
    // Needs the return value of the last SSL_read, with no other OpenSSL call in between.
    // ZERO_RETURN means the peer sent close_notify; a bare TCP close gives a different error.
    out.close_notify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
  }
  BIO_free_all(bio);
  SSL_CTX_free(ctx);
  return out;
}

TEST(HTTPTestServer, HTTPSTrustedThroughItsCA) {
  auto srv = MustStart({.tls = true});
  // Apart from the expired certificate this server is set up like the first, so the failure below,
  // even with its CA supplied, comes from the validity period.
  auto expired = MustStart({.tls = true, .cert = {.expired = true}});
  ASSERT_TRUE(srv && expired);
  EXPECT_EQ(srv->Url("/t").substr(0, 8), "https://");
  ASSERT_TRUE(srv->SetRoute({{"path", "/t"}, {"body", "tls"}}));
  ASSERT_TRUE(expired->SetRoute({{"path", "/t"}, {"body", "tls"}}));
  Fetcher fetch;
  auto ok = fetch.Get(srv->Url("/t"), {.ca_file = srv->CAFile()});
  EXPECT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_EQ(ok.body, "tls");
  // Without the CA file curl falls back on its default trust store, which does not hold the test
  // CA.
  EXPECT_EQ(fetch.Get(srv->Url("/t")).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fetch.Get(expired->Url("/t"), {.ca_file = expired->CAFile()}).code,
            CURLE_PEER_FAILED_VERIFICATION);

  // A close-delimited body ends well only with close_notify.
  ASSERT_TRUE(srv->SetRoute({{"path", "/closed"}, {"body", "whole"}, {"no_length", true}}));
  ASSERT_TRUE(srv->SetRoute(
      {{"path", "/cut"}, {"body", "whole"}, {"no_length", true}, {"no_close_notify", true}}));
  // libcurl (7.88) takes both as complete, so the ends are read with OpenSSL directly.
  for (const auto& [path, clean] : {std::pair{"/closed", true}, std::pair{"/cut", false}}) {
    SCOPED_TRACE(path);
    // The body arrives whole on both routes; only the way the stream ends tells them apart.
    auto got = ReadTLSToEnd(*srv, path);
    EXPECT_NE(got.data.find("\r\n\r\nwhole"), std::string::npos) << got.data;
    EXPECT_EQ(got.close_notify, clean);
  }
}

TEST(HTTPTestServer, StartWithoutPythonSaysWhatIsMissing) {
  // The missing interpreter must come back as an error value. The message is compared in full, so
  // a change to its wording has to be made here too.
  auto srv = HTTPTestServer::Start({.python = "python3-not-installed"});
  ASSERT_FALSE(srv);
  EXPECT_EQ(srv.error().Message(),
            "testsupport: python3-not-installed not found in PATH (scripts/setup installs it)");
}

}  // namespace
}  // namespace dovrik::testsupport
