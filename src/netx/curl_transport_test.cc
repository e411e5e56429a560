/*
 * Checks the curl transport against scripted peers: what goes over the wire, when a connection is
 * reused, and how failures are reported. A test gives a Peer a function from the request it saw to
 * the raw reply, sends requests with RoundTrip, and reads bodies with Drain or Read. The peer
 * records requests and counts connections, so a count that stays the same proves that an idle
 * session was reused. The order of calls matters for this: a body has to be read to its end before
 * the next request can share its connection.
 */
#include "netx/curl_transport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/classify.h"
#include "core/errors.h"
#include "netx/dialer.h"
#include "netx/http_peers_testing.h"
#include "support/wait.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;
using testing::Classified;
using testing::Drain;
using testing::Get;
using testing::Ok;
using testing::Peer;
using testing::Seen;

// Four exchanges run in a fixed order on one transport, and the checks at the end index the
// recorded requests by that order: 0 is the GET with a query, 3 the POST. Each body is drained
// before the next request, or the final connection count would not be 1.
TEST(CurlTransport, ExchangesAsSent) {
  // Far larger than the default receive buffer of 16 KiB, so the body needs many deliveries. The
  // repeating alphabet makes lost or shifted bytes show up in the comparison.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Peer peer([&](const Seen& r) {
    if (r.head.starts_with("POST")) return Ok("got " + r.body, "Content-Type: text/plain\r\n");
    if (r.head.starts_with("HEAD")) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n\r\n");
    if (r.head.find("/big") != std::string::npos) return Ok(big);
    return Ok("hello world", "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nx-custom-thing:  v \r\n");
  });
  auto t = NewCurlTransport({});

  auto get = Get(peer.URL("/path?q=1"));
  get.header.Add("X-Test", "one");
  auto resp = t->RoundTrip(get);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->content_length, 11);
  // Repeated fields have to stay separate and in order of arrival. The next check looks up a field
  // that was sent in lower case, and expects the blanks around its value to be gone.
  EXPECT_EQ(*resp->header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(resp->header.Get("X-Custom-Thing"), "v");
  EXPECT_EQ(Drain(*resp).value_or("<error>"), "hello world");
  // After the end, a read into an empty span gives 0 and no error. The fallback 99 keeps an error
  // from looking like that 0.
  EXPECT_EQ(resp->body->Read(std::span<char>()).value_or(99), 0u);

  auto bigr = t->RoundTrip(Get(peer.URL("/big")));
  ASSERT_TRUE(bigr);
  EXPECT_EQ(Drain(*bigr, 32 * 1024).value_or("<error>"), big);

  auto head = Get(peer.URL());
  head.method = "HEAD";
  auto hr = t->RoundTrip(head);
  ASSERT_TRUE(hr) << hr.error().Message();
  // A reply to HEAD announces the length that a GET would have, but carries no body. The transport
  // has to report 12345 and still end the body at once; waiting for those bytes would hang.
  EXPECT_EQ(hr->content_length, 12345);
  EXPECT_EQ(Drain(*hr).value_or("<error>"), "");

  auto post = Get(peer.URL("/form"));
  post.method = "POST";
  post.body = std::string(5000, 'p');
  auto pr = t->RoundTrip(post);
  ASSERT_TRUE(pr) << pr.error().Message();
  EXPECT_EQ(Drain(*pr).value_or("<error>"), "got " + post.body);

  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].head.starts_with("GET /path?q=1 HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nX-Test: one\r\n"), std::string::npos);
  // Only what the request carried, plus Host: no Accept, Expect or form type of curl's own.
  for (const Seen& s : seen) {
    EXPECT_EQ(s.head.find("Accept:"), std::string::npos) << s.head;
    EXPECT_EQ(s.head.find("Expect:"), std::string::npos) << s.head;
    EXPECT_EQ(s.head.find("Content-Type:"), std::string::npos) << s.head;
    EXPECT_EQ(s.head.find("User-Agent:"), std::string::npos) << s.head;
  }
  EXPECT_TRUE(seen[3].head.starts_with("POST /form HTTP/1.1\r\n"));
  EXPECT_NE(seen[3].head.find("Content-Length: 5000\r\n"), std::string::npos);
  // Every exchange went over one connection.
  EXPECT_EQ(peer.connections(), 1);
}

// The connection count is followed through the whole test: 1 after two drained bodies, 2 after an
// early close, still 2 after a body read to its exact length, and 3 once the idle sessions were
// dropped.
TEST(CurlTransport, ReuseOnlyAfterTheWholeBody) {
  Peer peer([](const Seen&) { return Ok(std::string(100000, 'z')); });
  auto t = NewCurlTransport({});
  for (int i = 0; i < 2; ++i) {
    auto r = t->RoundTrip(Get(peer.URL()));
    ASSERT_TRUE(r);
    ASSERT_TRUE(Drain(*r, 65536));
  }
  EXPECT_EQ(peer.connections(), 1);

  auto early = t->RoundTrip(Get(peer.URL()));
  ASSERT_TRUE(early);
  char b[10];
  ASSERT_TRUE(early->body->Read(b));
  // Nearly the whole body of 100000 bytes is still unread, so this connection cannot carry another
  // reply and the next request has to open a second one. Reading after Close must fail and not
  // look like a normal end.
  early->body->Close();
  EXPECT_FALSE(early->body->Read(b));
  auto next = t->RoundTrip(Get(peer.URL()));
  ASSERT_TRUE(next);
  ASSERT_TRUE(Drain(*next, 65536));
  EXPECT_EQ(peer.connections(), 2);

  // A reader that takes exactly the announced length and closes without asking past its end
  // (as a ranged read does) leaves the connection reusable.
  auto exact = t->RoundTrip(Get(peer.URL()));
  ASSERT_TRUE(exact);
  std::string got;
  std::vector<char> piece(30000);
  // The last span is clipped to what is still missing: after 90000 bytes it holds 10000, not
  // 30000. The loop therefore stops at the announced length and never sees the 0 that would tell
  // it the body has ended.
  while (got.size() < 100000) {
    auto n = exact->body->Read(
        std::span<char>(piece.data(), std::min(piece.size(), 100000 - got.size())));
    ASSERT_TRUE(n && *n > 0);
    got.append(piece.data(), *n);
  }
  exact->body->Close();
  EXPECT_EQ(got, std::string(100000, 'z'));
  auto reused = t->RoundTrip(Get(peer.URL()));
  ASSERT_TRUE(reused);
  ASSERT_TRUE(Drain(*reused, 65536));
  EXPECT_EQ(peer.connections(), 2);

  // The drained session before this call would otherwise serve the next request, so the third
  // connection proves that the pool was emptied.
  t->CloseIdleConnections();
  auto after = t->RoundTrip(Get(peer.URL()));
  ASSERT_TRUE(after);
  ASSERT_TRUE(Drain(*after, 65536));
  EXPECT_EQ(peer.connections(), 3);
}

// Read in pieces far smaller than curl's deliveries, a body pauses and resumes the receiving
// many times; every byte comes once and in order, and the connection serves the next exchange.
TEST(CurlTransport, ASlowReaderGetsTheWholeBodyInOrder) {
  std::string big(4 << 20, '\0');
  // The term i / 4096 makes neighbouring blocks differ: byte 0 is 0, while byte 4096 is 28673 %
  // 251 = 59. A block delivered twice or out of order thus changes the content even where the size
  // is right.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4096) % 251);
  Peer peer([&](const Seen&) { return Ok(big); });
  auto t = NewCurlTransport({});
  // One piece size lies well below the receive buffer of 16384 bytes and one well above it, so
  // deliveries are split in the first round and can be joined in the second.
  for (size_t piece : {size_t{1000}, size_t{300000}}) {
    SCOPED_TRACE(piece);
    auto r = t->RoundTrip(Get(peer.URL()));
    ASSERT_TRUE(r) << r.error().Message();
    auto got = Drain(*r, piece);
    ASSERT_TRUE(got) << got.error().Message();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two strings of 4 MiB.
    EXPECT_TRUE(*got == big) << "got " << got->size() << " bytes";
  }
  EXPECT_EQ(peer.connections(), 1);
}

// The first reply delivers 13 of its 100 announced bytes, the second ends after two chunks without
// the zero chunk. In both the head is complete, so RoundTrip succeeds and the error has to come
// from reading the body.
TEST(CurlTransport, CutBodiesAreErrors) {
  struct Row {
    const char* name;
    std::string reply;
  } rows[] = {
      {"content-length shortfall", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly a little"},
      {"chunked without last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer([&](const Seen&) { return row.reply; });
    auto t = NewCurlTransport({});
    auto r = t->RoundTrip(Get(peer.URL()));
    ASSERT_TRUE(r) << r.error().Message();
    auto body = Drain(*r);
    ASSERT_FALSE(body) << *body;
    EXPECT_TRUE(core::Is(body.error(), core::ErrUnexpectedEOF)) << body.error().Message();
    auto te = Classified(body.error());
    EXPECT_EQ(te->kind, core::ErrorKind::kNetwork);
    EXPECT_TRUE(te->retryable);
  }
  // The counterpart with the final zero chunk: the same framing ends cleanly, so the errors above
  // are due to the cut and not to chunked replies as such. No length is announced, hence -1.
  Peer chunked([](const Seen&) {
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  });
  auto r = NewCurlTransport({})->RoundTrip(Get(chunked.URL()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content_length, -1);
  EXPECT_EQ(Drain(*r).value_or("<error>"), "hello");
}

// HOLD in a reply leaves the exchange unfinished, before the head for /headers and after the first
// bytes for /body. The blocks then end the wait by a cancel, by the context's deadline, and by the
// transport's own time limit.
TEST(CurlTransport, CancellationEndsWaits) {
  Peer peer([](const Seen& r) {
    if (r.head.find("/headers") != std::string::npos) return std::string("HOLD");
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytesHOLD");
  });
  auto t = NewCurlTransport({});
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // Cancelled once the peer holds the request, so the transport is waiting for the head.
    std::jthread later([cancel, &peer] {
      (void)testsupport::WaitUntil([&] { return !peer.seen().empty(); });
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = t->RoundTrip(Get(peer.URL("/headers"), ctx));
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled)) << r.error().Message();
    // A generous bound: it separates a wait that was woken from one that ran into some longer
    // time-out, without depending on exact timing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto r = t->RoundTrip(Get(peer.URL("/body"), ctx));
    ASSERT_TRUE(r);
    char b[100];
    auto n = r->body->Read(b);
    ASSERT_TRUE(n);
    // The pause is what is tested: the reader has to be inside its wait on the held body when the
    // cancellation comes. Landing earlier still passes (the read sees a cancelled context).
    std::jthread later([cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    core::Result<size_t> got;
    // Bytes of the first part may still arrive in further reads, so these are consumed until one
    // fails. A 0 would also stop the loop, and the check after it would then report the held body
    // as wrongly ended.
    do {
      got = r->body->Read(b);
    } while (got && *got > 0);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled)) << got.error().Message();
  }
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
    auto r = t->RoundTrip(Get(peer.URL("/headers"), ctx));
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded)) << r.error().Message();
  }
  {
    TransportConfig cfg;
    // The limit belongs to the transport and the request's context stays alive, so the error is
    // classified as a time-out. In the block before, the context itself expired and its own error
    // had to come back.
    cfg.response_header_timeout = 300ms;
    auto r = NewCurlTransport(cfg)->RoundTrip(Get(peer.URL("/headers")));
    ASSERT_FALSE(r);
    EXPECT_EQ(Classified(r.error())->kind, core::ErrorKind::kTimeout) << r.error().Message();
  }
}

// Three failures at different stages: nobody listens on the port, the peer closes without
// answering, and the name does not exist. The .invalid domain is reserved and never resolves, so
// the last one needs no special setup.
TEST(CurlTransport, ConnectFailuresClassify) {
  int closed = testing::FreePort();
  auto t = NewCurlTransport({});
  auto r = t->RoundTrip(Get("http://127.0.0.1:" + std::to_string(closed) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(Classified(r.error())->kind, core::ErrorKind::kConnectionRefused) << r.error().Message();

  Peer reset([](const Seen&) { return std::string(); });  // closes without an answer
  r = t->RoundTrip(Get(reset.URL()));
  ASSERT_FALSE(r);
  EXPECT_EQ(Classified(r.error())->kind, core::ErrorKind::kNetwork) << r.error().Message();

  r = t->RoundTrip(Get("http://no-such-host.invalid/"));
  ASSERT_FALSE(r);
  auto dns = core::As<core::DNSError>(r.error());
  ASSERT_TRUE(dns) << r.error().Message();
  EXPECT_TRUE(dns->not_found);
  EXPECT_EQ(dns->name, "no-such-host.invalid");
}

// The .test name is not a public one, so reaching the peer proves that the address came from
// resolve. The Host field must still carry the name, and a failed lookup must return its error
// unchanged.
TEST(CurlTransport, ResolvedAddressesAreUsed) {
  Peer peer([](const Seen&) { return Ok("by name"); });
  std::vector<std::string> asked;
  TransportConfig cfg;
  cfg.resolve = [&](const core::Context&, std::string_view host) -> core::Result<std::vector<IP>> {
    asked.emplace_back(host);
    if (host == "files.test") return std::vector<IP>{IP::V4(127, 0, 0, 1)};
    return core::Fail(core::Error::New("lookup " + std::string(host) + ": no such host"));
  };
  auto t = NewCurlTransport(cfg);
  auto r = t->RoundTrip(Get("http://files.test:" + std::to_string(peer.port()) + "/f"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Drain(*r).value_or("<error>"), "by name");
  EXPECT_NE(peer.seen().at(0).head.find("Host: files.test:"), std::string::npos);
  auto bad = t->RoundTrip(Get("http://other.test/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "lookup other.test: no such host");
  // One lookup for each of the two requests, in order, including the one that failed.
  EXPECT_EQ(asked, (std::vector<std::string>{"files.test", "other.test"}));
}

}  // namespace
}  // namespace dovrik::netx
