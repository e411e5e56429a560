// What a caller without a token costs the remote listener: bodies of the public routes arrive
// within their deadline, slow senders cannot keep the owner from logging in, a body of a huge
// object is answered at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/remote_testing.h"
#include "api/server_testing.h"
#include "core/json.h"
#include "support/wait.h"

namespace dovrik::api {
namespace {

using Clock = std::chrono::steady_clock;

// A TLS client that sends what it is told and then nothing, to see when the server gives up.
class SlowSender {
 public:
  SlowSender(SSL_CTX* ctx, int port, std::string_view sent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    ok_ = SSL_write(ssl_, sent.data(), static_cast<int>(sent.size())) ==
          static_cast<int>(sent.size());
  }
  ~SlowSender() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  SlowSender(const SlowSender&) = delete;
  SlowSender& operator=(const SlowSender&) = delete;

  bool ok() const { return ok_; }
  // Reads until the server closes; what it answered before.
  std::string AnswerAtClose(std::chrono::seconds bound) {
    std::string got;
    auto until = Clock::now() + bound;
    char buf[4096];
    while (Clock::now() < until) {
      if (SSL_pending(ssl_) == 0) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
      }
      int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  bool closed_ = false;
};

struct ClientContext {
  ClientContext() : ctx(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  ~ClientContext() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx;
};

double ProcessCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class RemoteLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = EnableRemoteLogin(h);
    ASSERT_FALSE(token_.empty());
    port_ = h.server->RemotePort();
  }
  FetchResult Login() {
    return Fetch({.method = "POST",
                  .url = fmt::format("https://127.0.0.1:{}/api/v1/auth/login", port_),
                  .body = R"({"password":"correct horse battery"})",
                  .insecure = true});
  }

  ServerHome h;
  std::string token_;
  int port_ = 0;
  ClientContext tls_;
};

// The real 30-second deadline: the body of a public route that stops arriving ends the request
// then, whether its length was declared or it comes in chunks.
TEST_F(RemoteLimits, APublicBodyThatStopsArrivingEndsAtTheDeadline) {
  const std::string declared =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{";
  const std::string chunked =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n";
  auto start = Clock::now();
  SlowSender a(tls_.ctx, port_, declared), b(tls_.ctx, port_, chunked);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  for (SlowSender* s : {&a, &b}) {
    s->AnswerAtClose(std::chrono::seconds(90));
    EXPECT_TRUE(s->closed());
  }
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(29));
}

// 300 clients that never finish a login body hold every place of the remote listener; the owner's
// login is served all the same, well within the deadline and a second.
TEST_F(RemoteLimits, SlowSendersDoNotKeepTheOwnerOut) {
  const std::string head =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{";
  std::vector<std::unique_ptr<SlowSender>> senders;
  for (int i = 0; i < 300; ++i) {
    senders.push_back(std::make_unique<SlowSender>(tls_.ctx, port_, head));
  }
  auto start = Clock::now();
  FetchResult owner = Login();
  auto took = Clock::now() - start;
  EXPECT_EQ(owner.status, 200) << owner.error << owner.body;
  EXPECT_LT(took, std::chrono::seconds(31));
  EXPECT_EQ(h.Get("/api/v1/health").status, 200);
}

// A login body of 160,000 members (1.8 MB) is refused for its size before anything reads it, and
// one within the size limit is decoded in time linear in its members.
TEST_F(RemoteLimits, HugeObjectsInLoginBodiesCostLittle) {
  std::string huge = "{";
  for (int i = 0; i < 160'000; ++i) huge += fmt::format("\"k{}\":0,", i);
  huge += "\"password\":\"x\"}";
  double before = ProcessCPUSeconds();
  FetchResult refused = Fetch({.method = "POST",
                               .url = fmt::format("https://127.0.0.1:{}/api/v1/auth/login", port_),
                               .body = huge,
                               .insecure = true});
  EXPECT_EQ(refused.status, 413) << refused.body;
  std::string within = "{";
  for (int i = 0; i < 1'400; ++i) within += fmt::format("\"k{}\":0,", i);
  within += "\"password\":\"x\"}";
  ASSERT_LT(within.size(), 16u << 10);
  FetchResult counted = Fetch({.method = "POST",
                               .url = fmt::format("https://127.0.0.1:{}/api/v1/auth/login", port_),
                               .body = within,
                               .insecure = true});
  EXPECT_EQ(counted.status, 400) << counted.body;
  // Generous: the bound is for the quadratic decoding (tens of seconds), not for this machine.
  EXPECT_LT(ProcessCPUSeconds() - before, 2.0);
}

}  // namespace
}  // namespace dovrik::api
