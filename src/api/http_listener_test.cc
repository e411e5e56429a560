// The HTTP listener's connections under load: waiting connections hold no thread and give their
// descriptor back when they close, the connection limit pushes out the connection that waited
// longest, requests that arrive together are served at once, a request head must arrive within its
// time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/internal/http_listener.h"
#include "platform/unique_fd.h"
#include "support/wait.h"

namespace dovrik::api {
namespace {

constexpr auto kListenerBound = std::chrono::seconds(30);

size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
size_t OpenDescriptors() { return CountEntries("/proc/self/fd"); }
size_t Threads() { return CountEntries("/proc/self/task"); }

platform::UniqueFd ConnectTo(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return {};
  return fd;
}

bool SendText(const platform::UniqueFd& fd, std::string_view text) {
  return ::send(fd.Get(), text.data(), text.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(text.size());
}

// Everything the peer sends until it closes (or the bound passes: then what came so far).
std::string ReadToEnd(const platform::UniqueFd& fd) {
  std::string got;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + kListenerBound;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{.fd = fd.Get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd.Get(), buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Whether the peer closed the connection (a read gives the end or a reset).
bool PeerClosed(const platform::UniqueFd& fd) {
  pollfd p{.fd = fd.Get(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd.Get(), &c, 1, MSG_PEEK) <= 0;
}

// A listener whose requests for /hold wait until Release; every other request answers at once.
class GatedListener {
 public:
  explicit GatedListener(ListenerOptions options = {}) {
    options.handler = [this](ServerRequest& request, ServerResponse& response) {
      if (request.Path() == "/hold") {
        std::unique_lock lock(mu_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      } else {
        served_after_release_.push_back(Released());
      }
      response.WriteHeader(200);
      (void)response.Write("ok");
    };
    auto listener = HTTPListener::Listen("127.0.0.1", 0, std::move(options));
    EXPECT_TRUE(listener) << listener.error().Message();
    if (!listener) return;
    listener_ = std::move(*listener);
    serving_ = std::jthread([this] { (void)listener_->Serve(); });
  }
  ~GatedListener() {
    Release();
    if (listener_) listener_->Close();
    serving_ = {};
  }
  int Port() const { return listener_ ? listener_->Port() : 0; }
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kListenerBound, [&] { return held_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool Released() {
    std::lock_guard lock(mu_);
    return released_;
  }
  // For each request other than /hold, whether /hold had been released when it was served.
  std::vector<bool> served_after_release_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  std::unique_ptr<HTTPListener> listener_;
  std::jthread serving_;
};

constexpr std::string_view kGetOK = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
constexpr std::string_view kGetHold = "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(HTTPListener, WaitingConnectionsHoldNoThreadAndGiveTheirDescriptorsBack) {
  GatedListener l;
  ASSERT_NE(l.Port(), 0);
  const size_t fds = OpenDescriptors();
  // One request first, so that the pool's first worker exists before counting.
  {
    platform::UniqueFd warm = ConnectTo(l.Port());
    ASSERT_TRUE(SendText(warm, kGetOK));
    ASSERT_TRUE(ReadToEnd(warm).starts_with("HTTP/1.1 200 OK"));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return OpenDescriptors() <= fds; }, kListenerBound));
  const size_t threads = Threads();
  constexpr size_t kIdle = 300;
  std::vector<platform::UniqueFd> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(ConnectTo(l.Port()));
    ASSERT_TRUE(idle.back());
  }
  // Both ends of each connection are open once the listener took them all.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return OpenDescriptors() >= fds + 2 * kIdle; },
                                     kListenerBound));
  EXPECT_LE(Threads(), threads + 2) << "threads grew with waiting connections";
  // A request still gets through.
  platform::UniqueFd asking = ConnectTo(l.Port());
  ASSERT_TRUE(SendText(asking, kGetOK));
  EXPECT_TRUE(ReadToEnd(asking).starts_with("HTTP/1.1 200 OK"));
  asking.Reset();
  idle.clear();
  // Closed connections give their descriptors back without waiting for another connection.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return OpenDescriptors() <= fds; }, kListenerBound))
      << OpenDescriptors() << " open, " << fds << " before";
}

TEST(HTTPListener, TheLimitPushesOutTheLongestWaitingAndOtherwiseMakesTheNextWait) {
  ListenerOptions options;
  options.max_conns = 2;
  GatedListener l(std::move(options));
  ASSERT_NE(l.Port(), 0);
  platform::UniqueFd busy = ConnectTo(l.Port());
  ASSERT_TRUE(SendText(busy, kGetHold));
  ASSERT_TRUE(l.WaitHeld(1));
  platform::UniqueFd silent = ConnectTo(l.Port());
  ASSERT_TRUE(silent);
  // The third connection pushes out the one that sent nothing, never the one being served.
  platform::UniqueFd asking = ConnectTo(l.Port());
  ASSERT_TRUE(SendText(asking, kGetOK));
  EXPECT_TRUE(ReadToEnd(asking).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return PeerClosed(silent); }, kListenerBound));
  EXPECT_FALSE(PeerClosed(busy));

  // With every place taken by a request being served, the next client waits for one to end.
  platform::UniqueFd busy2 = ConnectTo(l.Port());
  ASSERT_TRUE(SendText(busy2, kGetHold));
  ASSERT_TRUE(l.WaitHeld(2));
  platform::UniqueFd waiting = ConnectTo(l.Port());
  ASSERT_TRUE(SendText(waiting, kGetOK));
  l.Release();
  EXPECT_TRUE(ReadToEnd(waiting).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(ReadToEnd(busy).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(ReadToEnd(busy2).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(l.served_after_release_, (std::vector<bool>{false, true}));
}

// Requests that arrive together each get a worker of their own, also while the worker the last
// request left idle has not yet woken for the first of them. On one CPU the listener's thread
// takes them all in before that worker runs; the test thread keeps the CPUs it had.
TEST(HTTPListener, RequestsThatArriveTogetherAreServedAtOnce) {
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(cpus), &cpus), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  GatedListener l;
  ASSERT_EQ(::sched_setaffinity(0, sizeof(cpus), &cpus), 0);
  ASSERT_NE(l.Port(), 0);
  {
    platform::UniqueFd warm = ConnectTo(l.Port());
    ASSERT_TRUE(SendText(warm, kGetOK));
    ASSERT_TRUE(ReadToEnd(warm).starts_with("HTTP/1.1 200 OK"));
  }
  constexpr int kTogether = 8;
  std::vector<platform::UniqueFd> held;
  for (int i = 0; i < kTogether; ++i) {
    held.push_back(ConnectTo(l.Port()));
    ASSERT_TRUE(held.back());
  }
  for (const auto& fd : held) ASSERT_TRUE(SendText(fd, kGetHold));
  EXPECT_TRUE(l.WaitHeld(kTogether));
  l.Release();
  for (const auto& fd : held) EXPECT_TRUE(ReadToEnd(fd).starts_with("HTTP/1.1 200 OK"));
}

TEST(HTTPListener, AHeadThatDoesNotEndInTimeClosesTheConnection) {
  ListenerOptions options;
  options.header_timeout = std::chrono::milliseconds(500);
  GatedListener l(std::move(options));
  ASSERT_NE(l.Port(), 0);
  for (std::string_view sent : {std::string_view(), std::string_view("POST /ok HTTP/1.1\r\nHost")}) {
    SCOPED_TRACE(std::string(sent));
    platform::UniqueFd slow = ConnectTo(l.Port());
    ASSERT_TRUE(SendText(slow, sent));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return PeerClosed(slow); }, kListenerBound));
  }
  EXPECT_TRUE(l.served_after_release_.empty());
}

}  // namespace
}  // namespace dovrik::api
