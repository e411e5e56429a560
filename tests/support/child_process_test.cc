// The port helpers that real-server launches rely on to never talk to another test's server.
#include "support/child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace dovrik::testsupport {
namespace {

// Nothing binds the ports between calls, so the kernel is free to offer one again; the claims
// FreeLoopbackPort keeps are what make all 300 differ.
TEST(FreeLoopbackPort, NeverHandsOutAPortTwice) {
  std::set<int> seen;
  for (int i = 0; i < 300; ++i) {
    int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(seen.insert(port).second) << port;
  }
}

// Runs WaitListening twice on one port: first the child itself listens, then this process does
// while the child only idles.
TEST(WaitListening, TellsTheChildsListenerFromAnotherProcesss) {
  auto python = FindPython();
  ASSERT_TRUE(python) << python.error().Message();
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string listen = fmt::format(
      "import socket, sys\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', {}))\n"
      "s.listen()\n"
      "sys.stdin.read()\n",
      port);
  {
    // The piped standard input keeps the script alive, since its read blocks until the pipe
    // closes. Leaving the block stops the child and frees the port for the bind below.
    auto own = ChildProcess::Start({.argv = {*python, "-c", listen}, .pipe_stdin = true});
    ASSERT_TRUE(own) << own.error().Message();
    EXPECT_TRUE(WaitListening(*own, "127.0.0.1", port, std::chrono::seconds(60)));
  }

  // This test process now holds the port; a child that never listens must not be taken for it.
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  // The earlier connection may linger on the port after its server is gone, and bind could then
  // fail without this option.
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The kernel completes connections up to the backlog by itself, so the probe connects although
  // nothing here calls accept.
  ASSERT_EQ(::listen(fd.Get(), 4), 0);
  auto idle = ChildProcess::Start({.argv = {*python, "-c", "import sys; sys.stdin.read()"},
                                   .pipe_stdin = true});
  ASSERT_TRUE(idle) << idle.error().Message();
  auto up = WaitListening(*idle, "127.0.0.1", port, std::chrono::seconds(60));
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().Message().find("another process listens"), std::string::npos)
      << up.error().Message();
}

}  // namespace
}  // namespace dovrik::testsupport
