// Streamed answers over the real listener: curl and the test client read them; a raw socket
// leaves half-way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/internal/http_listener.h"
#include "api/server_testing.h"
#include "apiutil/answer.h"
#include "client/client.h"
#include "core/errors.h"
#include "core/url.h"
#include "platform/child.h"
#include "platform/unique_fd.h"

namespace dovrik::api {
namespace {

// Runs streaming handlers behind a live HTTP listener and checks both ends: what clients receive,
// and what the producer learns when a client stalls or leaves. StreamModule adds the probe routes;
// a handler there stays inside Stream until its producer returns, then records the outcome in a
// ProducerLog. Handlers run on other threads than the test body, so a test calls WaitEnded before
// it reads the log. Memory figures come from this process, which holds the server, while curl runs
// as a child and does not count.
constexpr size_t kMiB = 1 << 20;

// What the producers saw, for the test to wait on.
struct ProducerLog {
  std::mutex mu;
  std::condition_variable cv;
  // Counts over the whole test and is never reset, so a test waits for its total number of
  // streamed requests so far.
  int ended = 0;  // producers that returned
  std::string last_error;
  // The unit is the producer's own: 1 MiB chunks on the bytes route, 64 KiB chunks in the idle
  // time-out test, a fixed number on the other routes.
  uint64_t last_sent = 0;

  // All three fields change under one lock, so a waiter that sees the new count also sees the
  // matching error and amount. Success is stored as an empty string.
  void End(const core::Result<void>& r, uint64_t sent) {
    std::lock_guard lock(mu);
    ++ended;
    last_error = r ? "" : r.error().Message();
    last_sent = sent;
    cv.notify_all();
  }
  // Taking the mutex here also orders the fields: after a true result the test may read last_error
  // and last_sent without the lock, as long as no further producer is running.
  bool WaitEnded(int n) {
    std::unique_lock lock(mu);
    // The predicate is tested before the first wait, so a producer that ended earlier is not
    // missed. After 60 seconds without enough endings the result is false, and a hung producer
    // fails the test instead of blocking it.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended >= n; });
  }
};

class StreamModule : public apiutil::Module {
 public:
  explicit StreamModule(ProducerLog& log) : log_(log) {}

  void RegisterRoutes(apiutil::Router& router) override {
    // ?mib=N: N MiB of "x" in 1 MiB chunks from one buffer; no mib: until the client goes away.
    router.Handle("GET", "/api/v1/stream-probe/bytes",
                  [this](apiutil::ResponseWriter& w, apiutil::Request& r) {
                    auto mib = r.QueryValues("mib");
                    // Without mib the bound is UINT64_MAX, which in practice leaves a failed write
                    // as the way out of the loop. With mib=200 the loop writes 200 chunks.
                    uint64_t want = mib.empty() ? UINT64_MAX : std::stoull(mib.front());
                    w.SetHeader("Content-Type", "application/octet-stream");
                    // Lives outside the producer, so the count is still there for the log after a
                    // failed write.
                    uint64_t sent = 0;
                    auto done = w.Stream(200, [&](apiutil::ChunkWriter& out) -> core::Result<void> {
                      const std::string chunk(kMiB, 'x');
                      // The count goes up after a successful write, so the chunk whose write
                      // failed is not included.
                      for (; sent < want; ++sent) {
                        if (auto written = out.Write(chunk); !written) return written;
                      }
                      return {};
                    });
                    log_.End(done, sent);
                  });
    // {"items":[0,...,9999]} in pieces of 1,000 items.
    router.Handle("GET", "/api/v1/stream-probe/json",
                  [this](apiutil::ResponseWriter& w, apiutil::Request&) {
                    w.SetHeader("Content-Type", "application/json; charset=utf-8");
                    auto done = w.Stream(200, [](apiutil::ChunkWriter& out) -> core::Result<void> {
                      for (int piece = 0; piece < 10; ++piece) {
                        // Pieces after the first open with the comma that joins them to the one
                        // before.
                        std::string text = piece == 0 ? "{\"items\":[" : ",";
                        for (int i = piece * 1000; i < (piece + 1) * 1000; ++i) {
                          // The first item of a piece gets no comma of its own. Piece 1 therefore
                          // reads ",1000,1001,...", and the joined text has exactly one comma
                          // between 999 and 1000.
                          text += fmt::format("{}{}", i % 1000 == 0 ? "" : ",", i);
                        }
                        if (auto written = out.Write(text); !written) return written;
                      }
                      // The closing brackets are an eleventh write, so a stream cut before it
                      // cannot parse as a complete document.
                      return out.Write("]}\n");
                    });
                    log_.End(done, 10);
                  });
    router.Handle("GET", "/api/v1/stream-probe/fail-late",
                  [this](apiutil::ResponseWriter& w, apiutil::Request&) {
                    auto done = w.Stream(200, [](apiutil::ChunkWriter& out) -> core::Result<void> {
                      if (auto written = out.Write("{\"items\":[1,"); !written) return written;
                      // The 12 bytes above are already written with status 200, so this error can
                      // no longer become an error status.
                      return core::Fail(core::Error::New("the store went away"));
                    });
                    log_.End(done, 1);
                  });
    router.Handle("GET", "/api/v1/stream-probe/fail-early",
                  [this](apiutil::ResponseWriter& w, apiutil::Request&) {
                    auto done = w.Stream(200, [](apiutil::ChunkWriter&) -> core::Result<void> {
                      // Fails without a single Write, so no part of the answer has gone out yet.
                      return core::Fail(core::Annotate(core::ErrConflict, "export running"));
                    });
                    log_.End(done, 0);
                    // Possible here because nothing was sent; ErrConflict becomes a 409 with a
                    // JSON body.
                    if (!done) apiutil::WriteError(w, done.error());
                  });
  }

 private:
  ProducerLog& log_;
};

// A memory figure of this process in bytes: "VmHWM" (the peak since ResetPeakMemory) or "VmRSS".
uint64_t Memory(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Requiring the colon keeps a longer field name with the same beginning from matching.
    if (line.starts_with(field) && line[field.size()] == ':') {
      // The kernel reports kB: for "VmRSS:    2048 kB" stoull skips the blanks, stops after 2048,
      // and the result is 2097152.
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}
// On Linux, writing 5 here sets VmHWM back to the current resident size. Without it the peak of an
// earlier test in the same process would count. The temporary stream flushes and closes at the end
// of the statement.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Curl {
  // Stays -1 when curl could not be started or waited for; out then holds that error's message.
  int exit_code = -1;
  std::string out;
};
// The body goes to /dev/null, so out holds the status and size, such as "200 209715200". Standard
// error shares the buffer, which puts curl's complaint into the failure message of a test.
Curl RunCurl(const std::string& url, std::vector<std::string> extra = {}) {
  platform::LimitedBuffer out(4096);
  std::vector<std::string> argv = {"/usr/bin/curl",
                                   "-sS",
                                   "-o",
                                   "/dev/null",
                                   "-w",
                                   "%{http_code} %{size_download}",
                                   "-H",
                                   "Authorization: Bearer " + kTestToken};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto child = platform::Child::Start({.argv = argv, .out = &out, .err = &out});
  if (!child) return {.out = child.error().Message()};
  auto exit = child->Wait(core::Context::Background());
  if (!exit) return {.out = exit.error().Message()};
  return {exit->exit_code, out.String()};
}

TEST(StreamedAnswer, TwoHundredMiBWithFlatMemory) {
  ProducerLog log;
  StreamModule module(log);
  // Declared after the log and the module, so it is destroyed before them; the handlers use both
  // through references.
  ServerHome h({.modules = {&module}});
  ResetPeakMemory();
  // Read with the server already up, so its standing memory is part of the baseline and not of the
  // 32 MiB allowance below.
  uint64_t before = Memory("VmRSS");
  Curl curl = RunCurl(h.URL("/api/v1/stream-probe/bytes?mib=200"));
  EXPECT_EQ(curl.exit_code, 0) << curl.out;
  // 200 chunks of 1048576 bytes make 209715200.
  EXPECT_EQ(curl.out, fmt::format("200 {}", 200 * kMiB));
  ASSERT_TRUE(log.WaitEnded(1));
  EXPECT_EQ(log.last_error, "");
  // One chunk at a time: the server never held more than a few of them.
  EXPECT_LT(Memory("VmHWM"), before + 32 * kMiB);

  // The test client reads a smaller one whole; HEAD gets the headers alone.
  auto r = h.Call("GET", "/api/v1/stream-probe/bytes?mib=3");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, std::string(3 * kMiB, 'x'));
  EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  auto head = h.Call("HEAD", "/api/v1/stream-probe/bytes?mib=3");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("transfer-encoding"), "chunked");
}

// A raw client on 127.0.0.1:port that has sent a GET of path.
platform::UniqueFd SendGet(int port, std::string_view path) {
  // A failed step below returns an empty descriptor, which the callers reject with ASSERT_TRUE.
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", path,
                  port, kTestToken);
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
  // that would end the test program. A partial send counts as failure too.
  if (::send(sock.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return {};
  }
  return sock;
}

TEST(StreamedAnswer, TheProjectsClientDecodesAStreamedDocument) {
  ProducerLog log;
  StreamModule module(log);
  ServerHome h({.modules = {&module}});
  auto api = client::New(h.server->URL(), kTestToken);
  core::Json value;
  auto got = api->Do(core::Context::Background(), "GET", "/api/v1/stream-probe/json", {}, &value);
  ASSERT_TRUE(got) << got.error().Message();
  // Ten pieces of 1,000 items; the first and last values show that they were joined in order.
  ASSERT_EQ(value["items"].size(), 10000u);
  EXPECT_EQ(value["items"][0], 0);
  EXPECT_EQ(value["items"][9999], 9999);
}

TEST(StreamedAnswer, AClientThatStopsReadingEndsTheProducerAfterTheIdleTimeout) {
  ProducerLog log;
  ListenerOptions options;
  options.idle_timeout = std::chrono::milliseconds(300);
  // Set on the listener directly, without router or module, and it ignores the request, so the
  // path sent below does not matter.
  options.handler = [&](ServerRequest&, ServerResponse& response) {
    uint64_t sent = 0;
    auto done = response.Stream(200, [&](apiutil::ChunkWriter& out) -> core::Result<void> {
      const std::string chunk(64 * 1024, 'y');
      // A failed write is the one way out of this loop, so the producer ending at all shows that
      // the time-out reached it.
      while (true) {
        if (auto written = out.Write(chunk); !written) return written;
        ++sent;
      }
    });
    log.End(done, sent);
  };
  // Port 0 lets the system pick a free port; Port() tells which one.
  auto listener = HTTPListener::Listen("127.0.0.1", 0, std::move(options));
  ASSERT_TRUE(listener) << listener.error().Message();
  // Serve gets its own thread so that the test can act as the client. The jthread joins on leaving
  // the test, after the Close at the end.
  std::jthread serving([&] { (void)(*listener)->Serve(); });
  platform::UniqueFd sock = SendGet((*listener)->Port(), "/export");
  ASSERT_TRUE(sock);
  // The client reads nothing: writes stall once the socket buffers are full, and the stalled
  // write gives up after the idle time-out.
  ASSERT_TRUE(log.WaitEnded(1));
  EXPECT_TRUE(log.last_error.starts_with("api: send the answer: ")) << log.last_error;
  // 4096 chunks of 64 KiB would be 256 MiB.
  EXPECT_LT(log.last_sent, 4096u);  // back-pressure held it to what the buffers take
  (*listener)->Close();
}

TEST(StreamedAnswer, AClientLeavingHalfWayStopsTheProducer) {
  ProducerLog log;
  StreamModule module(log);
  ServerHome h({.modules = {&module}});
  auto url = core::ParseURL(h.URL("/"));
  ASSERT_TRUE(url);
  int port = std::stoi(std::string(url->Port()));

  // No mib in the query, so the producer has no end of its own within reach.
  platform::UniqueFd sock = SendGet(port, "/api/v1/stream-probe/bytes");
  ASSERT_TRUE(sock);
  std::string got;
  std::vector<char> buf(256 * 1024);
  // Reading 8 MiB first makes sure the stream is well under way. The total includes the headers
  // and the chunk framing.
  while (got.size() < 8 * kMiB) {
    ssize_t n = ::recv(sock.Get(), buf.data(), buf.size(), 0);
    // Fails on 0, the server closing early, as well as on -1, a receive error.
    ASSERT_GT(n, 0);
    got.append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  sock.Reset();

  // The producer learns of it on a write and ends; nothing of it keeps running.
  ASSERT_TRUE(log.WaitEnded(1));
  EXPECT_TRUE(log.last_error.starts_with("api: send the answer: ")) << log.last_error;
  EXPECT_LT(log.last_sent, UINT64_MAX);
  // The server still serves.
  EXPECT_EQ(h.Call("GET", "/api/v1/stream-probe/bytes?mib=1").status, 200);
}

TEST(StreamedAnswer, AProducerFailingLateCutsTheConnection) {
  ProducerLog log;
  StreamModule module(log);
  ServerHome h({.modules = {&module}});
  auto r = h.Call("GET", "/api/v1/stream-probe/fail-late");
  // Never a whole-looking 200: the chunked body has no end, and the client says so.
  EXPECT_EQ(r.error, "Transferred a partial file");
  // What was written before the failure still arrives.
  EXPECT_EQ(r.body, "{\"items\":[1,");
  Curl curl = RunCurl(h.URL("/api/v1/stream-probe/fail-late"));
  EXPECT_EQ(curl.exit_code, 18) << curl.out;  // CURLE_PARTIAL_FILE
  // The project's own client sees a failure too, never a value.
  auto api = client::New(h.server->URL(), kTestToken);
  core::Json value;
  auto got =
      api->Do(core::Context::Background(), "GET", "/api/v1/stream-probe/fail-late", {}, &value);
  EXPECT_FALSE(got);
  EXPECT_TRUE(value.is_null());
  // One ending each for the test client, curl and the project's client. They all fail with the
  // same text, so it does not matter which was logged last.
  ASSERT_TRUE(log.WaitEnded(3));
  EXPECT_EQ(log.last_error, "the store went away");

  // Failing before the first chunk leaves the answer to the handler.
  auto early = h.Call("GET", "/api/v1/stream-probe/fail-early");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "{\"error\":\"conflict\",\"message\":\"conflict: export running\"}\n");
  // The error is an ordinary answer, not a chunked one, so the header is absent and reads as
  // empty.
  EXPECT_EQ(early.Header("transfer-encoding"), "");
}

}  // namespace
}  // namespace dovrik::api
