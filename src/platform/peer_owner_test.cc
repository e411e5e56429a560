/*
 * Runs the lookups against real sockets of this process, with no mock of the kernel's tables.
 * ListenOn lets the kernel pick a port, PortOf reads it back and ConnectTo makes the client whose
 * descriptor or address is looked up. The listener can also be made under another account, so that
 * the uid found differs from the test's own.
 */
#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/unique_fd.h"
#include "support/other_user.h"

namespace dovrik::platform {
namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Where a listener takes connections: [::] takes IPv4 ones too.
enum class Where { kLoopback, kEveryAddress, kEveryIPv6Address };

// A listening socket, made by the calling thread.
UniqueFd ListenOn(Where where) {
  const bool v6 = where == Where::kEveryIPv6Address;
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  // The port stays 0 in both addresses, so the kernel assigns a free one.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(where == Where::kLoopback ? INADDR_LOOPBACK : INADDR_ANY);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_addr = in6addr_any;
  // Cleared explicitly because the system's default may be IPv6 only, and ConnectTo reaches this
  // listener over IPv4.
  int only_v6 = 0;
  if (v6) ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof(only_v6));
  const int bound = v6 ? ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address6), sizeof(address6))
                       : ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // One check covers every step: with an invalid descriptor bind fails too, and the caller gets an
  // empty UniqueFd.
  if (!fd || bound != 0 || ::listen(fd.Get(), 8) != 0) return {};
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// Connects over IPv4 whatever the listener's family. connect returns once the kernel has finished
// the handshake, so nobody needs to have accepted yet.
UniqueFd ConnectTo(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = LoopbackAddress(port);
  if (!fd || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return {};
  return fd;
}

TEST(PeerOwner, FindsTheAccountOfALoopbackConnection) {
  UniqueFd server = ListenOn(Where::kLoopback);
  ASSERT_TRUE(server);
  UniqueFd client = ConnectTo(PortOf(server.Get()));
  ASSERT_TRUE(client);
  std::string peer = fmt::format("127.0.0.1:{}", PortOf(client.Get()));
  // LookupPeerUID sees the connection from the server's side, so local is the listener's address
  // and peer the client's.
  std::string local = fmt::format("127.0.0.1:{}", PortOf(server.Get()));
  auto uid = LookupPeerUID(local, peer);
  ASSERT_TRUE(uid) << uid.error().Message();
  EXPECT_EQ(*uid, static_cast<int64_t>(::geteuid()));
  // The port parses but has no connection to local, so the lookup itself fails; "bogus" below
  // fails while parsing.
  EXPECT_FALSE(LookupPeerUID(local, "127.0.0.1:1"));
  EXPECT_FALSE(LookupPeerUID("bogus", peer));
}

// The owner of the far end's listener, whoever made it and on whichever address, before and after
// it accepts.
TEST(PeerOwner, TellsWhoListensAtTheFarEnd) {
  // The rows with another user need the right to switch accounts, so without it the whole test is
  // skipped.
  if (auto why = testsupport::CannotActAsOtherUser()) GTEST_SKIP() << *why;
  struct Row {
    const char* name;
    Where where;
    bool other_user;
  } rows[] = {
      {"ours on loopback", Where::kLoopback, false},
      {"ours on every address", Where::kEveryAddress, false},
      {"another user's on loopback", Where::kLoopback, true},
      {"another user's on every address", Where::kEveryAddress, true},
      {"another user's on every IPv6 address", Where::kEveryIPv6Address, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UniqueFd server;
    if (row.other_user) {
      // The socket must be created inside the callback, because it belongs to the account that
      // makes it.
      ASSERT_TRUE(testsupport::AsOtherUser([&] {
        server = ListenOn(row.where);
        return server.Valid();
      }));
    } else {
      server = ListenOn(row.where);
    }
    ASSERT_TRUE(server);
    const int64_t want = row.other_user ? testsupport::kOtherUser : ::geteuid();
    UniqueFd client = ConnectTo(PortOf(server.Get()));
    ASSERT_TRUE(client);
    auto waiting = LookupServerUID(client.Get());
    ASSERT_TRUE(waiting) << waiting.error().Message();
    EXPECT_EQ(*waiting, want) << "not yet accepted";
    // This runs under the test's own account even when another user made the listener, and the
    // answer must still be the listener's uid.
    UniqueFd accepted(::accept4(server.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    auto taken = LookupServerUID(client.Get());
    ASSERT_TRUE(taken) << taken.error().Message();
    EXPECT_EQ(*taken, want) << "accepted";
  }
}

TEST(PeerOwner, NoListenerOrNoConnectionIsAnError) {
  UniqueFd server = ListenOn(Where::kLoopback);
  ASSERT_TRUE(server);
  const int port = PortOf(server.Get());
  UniqueFd client = ConnectTo(port);
  ASSERT_TRUE(client);
  UniqueFd accepted(::accept4(server.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  // The order matters: closing a listener resets connections still waiting in its queue. Accepted
  // first, the client stays connected, and the missing listener is the only cause of the error.
  server.Reset();
  auto gone = LookupServerUID(client.Get());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), fmt::format("no socket listens on 127.0.0.1:{}", port));

  // It has no far end, so the lookup stops at the socket's addresses.
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(LookupServerUID(unconnected.Get()));
}

}  // namespace
}  // namespace dovrik::platform
