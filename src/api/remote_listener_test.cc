// The real remote HTTPS listener on free loopback ports, reached with curl, openssl s_client and
// libcurl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/remote_testing.h"
#include "api/server_testing.h"
#include "core/json.h"
#include "support/wait.h"

namespace dovrik::api {
namespace {

// The holder is gone once this returns, so the listener under test can bind the number itself. A
// test that needs the port to stay taken keeps its own HeldPort.
int UnusedPort() {
  HeldPort held;
  return held.port();
}

// A status of -1 stays when the command could not be started. Otherwise it is the wait status from
// pclose, so the tests only compare it with 0.
struct CommandOutput {
  int status = -1;
  std::string text;
};

// Error output is merged into text, because the TLS alerts the tests look for are printed there.
// The pipe is read to its end before pclose, so a command with much output cannot block on a full
// pipe while this waits for it to exit.
CommandOutput RemoteCommand(const std::string& command) {
  CommandOutput out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.text.append(buffer, n);
  out.status = ::pclose(pipe);
  return out;
}

// "sha256//<base64>" of the certificate's public key, as curl pins it.
std::string PinOf(const std::string& cert_file) {
  FILE* f = std::fopen(cert_file.c_str(), "r");
  if (f == nullptr) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, which is why it is freed below. It writes the
  // key together with its algorithm identifier, and curl's pin is the hash of exactly those bytes.
  int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), sum);
  OPENSSL_free(der);
  X509_free(cert);
  // The 32 bytes of the hash become 44 base64 characters and a terminating NUL, so the buffer has
  // room and can be read as a C string.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, sum, sizeof(sum));
  return "sha256//" + std::string(reinterpret_cast<char*>(b64));
}

class RemoteListenerTest : public ::testing::Test {
 protected:
  // Stores the settings and applies them on the calling thread, so a test can read RemotePort
  // right after. A failed ASSERT here leaves only this helper, not the test, which is one reason
  // the tests check the port themselves.
  void Enable(int port, bool enabled = true, std::string bind = "127.0.0.1") {
    auto updated = h.home.settings->Update([&](core::Settings& s) -> core::Result<void> {
      s.api.remote.enabled = enabled;
      s.api.remote.bind_address = bind;
      s.api.remote.port = port;
      return {};
    });
    ASSERT_TRUE(updated) << updated.error().Message();
    RemoteTesting::Apply(*h.server);
  }
  // The listener's state; with make, a new pairing token too (reading the state makes none).
  core::Json Pairing(bool make = false) {
    FetchResult info = h.Call(make ? "POST" : "GET", "/api/v1/remote/pairing");
    EXPECT_EQ(info.status, 200) << info.body;
    return core::Json::parse(info.body);
  }
  // The port is read from the server at each call, so requests follow the listener when a test
  // moves it. The certificate is not verified here; pinning has its own test.
  FetchResult Remote(const std::string& method, const std::string& path,
                     std::optional<std::string> body = std::nullopt,
                     const std::string& token = "") {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return Fetch({.method = method,
                  .url = fmt::format("https://127.0.0.1:{}{}", h.server->RemotePort(), path),
                  .headers = headers,
                  .body = std::move(body),
                  .insecure = true});
  }
  std::string CertFile() const {
    return (std::filesystem::path(h.home.paths.data) / "tls" / "cert.pem").string();
  }
  // Needs a running remote listener: the password is set through the local one, then the login
  // goes over TLS. A failed login gives an empty string, which callers must check before they use
  // the token.
  std::string LoginToken() {
    FetchResult set = h.Call("POST", "/api/v1/remote/password",
                             R"({"password":"correct horse battery"})");
    EXPECT_EQ(set.status, 204) << set.body;
    FetchResult login =
        Remote("POST", "/api/v1/auth/login", R"({"password":"correct horse battery"})");
    EXPECT_EQ(login.status, 200) << login.body << login.error;
    return login.status == 200 ? core::Json::parse(login.body)["token"].get<std::string>() : "";
  }

  // GoogleTest builds a new fixture for each test, so settings, sessions and log counts start
  // afresh every time.
  ServerHome h;
};

TEST_F(RemoteListenerTest, ServesHTTP11ToAClientPinningItsKey) {
  int port = UnusedPort();
  Enable(port);
  ASSERT_EQ(h.server->RemotePort(), port);
  EXPECT_FALSE(Pairing().contains("pairingToken")) << "reading the state makes no link";
  EXPECT_FALSE(Pairing().contains("expiresAt"));
  core::Json info = Pairing(/*make=*/true);
  EXPECT_TRUE(info["enabled"]);
  EXPECT_TRUE(info["listening"]);
  EXPECT_EQ(info["urls"], core::Json::array({fmt::format("https://127.0.0.1:{}/", port)}));
  EXPECT_EQ(info["pairingToken"].get<std::string>().size(), 64u);
  EXPECT_EQ(info["expiresAt"], core::FormatRFC3339(h.home.clock.Now() + std::chrono::minutes(10)));
  std::string fingerprint = info["fingerprint"];
  EXPECT_EQ(fingerprint.size(), 95u);
  EXPECT_EQ(h.home.settings->Get().api.remote.cert_fingerprint, fingerprint)
      << "the fingerprint is recorded";

  std::string pin = PinOf(CertFile());
  ASSERT_FALSE(pin.empty());
  std::string url = fmt::format("https://127.0.0.1:{}/api/v1/health", port);
  // The doubled braces are fmt's escape and reach curl as %{http_code}. The -k option drops the
  // check of the certificate chain but not that of the pinned key, so the pin alone decides here.
  CommandOutput pinned = RemoteCommand(fmt::format(
      "curl --http1.1 -k -s -o /dev/null -w '%{{http_code}} %{{http_version}}' --pinnedpubkey "
      "'{}' {}",
      pin, url));
  EXPECT_EQ(pinned.text, "200 1.1");
  // The wrong pin makes curl give up before it has a response: it exits with an error and prints
  // 000 as the code. This shows that -k does not switch pinning off.
  CommandOutput other = RemoteCommand(fmt::format(
      "curl --http1.1 -k -s -o /dev/null -w '%{{http_code}}' --pinnedpubkey "
      "'sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' {}",
      url));
  EXPECT_NE(other.status, 0);
  EXPECT_EQ(other.text, "000");
  FetchResult also = Fetch({.url = url, .insecure = true, .pinned_pubkey = pin});
  EXPECT_EQ(also.status, 200) << also.error;
}

TEST_F(RemoteListenerTest, RefusesTLS11AndSpeaksOnlyHTTP11) {
  int port = UnusedPort();
  Enable(port);
  ASSERT_EQ(h.server->RemotePort(), port);
  // Security level 0 lets the client itself offer TLS 1.1. Without it openssl could fail on its
  // own side, and the test would not show that the server sent the refusal.
  CommandOutput old = RemoteCommand(fmt::format(
      "openssl s_client -connect 127.0.0.1:{} -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' </dev/null",
      port));
  EXPECT_NE(old.status, 0) << old.text;
  EXPECT_NE(old.text.find("alert protocol version"), std::string::npos) << old.text;
  // The client lists h2 first, yet the server picks http/1.1. Empty input from /dev/null makes
  // s_client end after the handshake instead of waiting for typing.
  CommandOutput both = RemoteCommand(fmt::format(
      "openssl s_client -connect 127.0.0.1:{} -tls1_2 -alpn h2,http/1.1 </dev/null", port));
  EXPECT_NE(both.text.find("ALPN protocol: http/1.1"), std::string::npos) << both.text;
  // With h2 as the only offer there is no protocol in common, and the server selects none rather
  // than agreeing to h2.
  CommandOutput h2 = RemoteCommand(
      fmt::format("openssl s_client -connect 127.0.0.1:{} -alpn h2 </dev/null", port));
  EXPECT_NE(h2.text.find("No ALPN negotiated"), std::string::npos) << h2.text;
}

TEST_F(RemoteListenerTest, SessionsAreTheOnlyTokensOfTheRemoteListener) {
  Enable(UnusedPort());
  std::string token = LoginToken();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Remote("GET", "/api/v1/settings", std::nullopt, token).status, 200);
  FetchResult local_token = Remote("GET", "/api/v1/settings", std::nullopt, kTestToken);
  EXPECT_EQ(local_token.status, 401);
  EXPECT_NE(local_token.Header("www-authenticate"), "");
  // The same separation seen from the other side: each listener refuses the token that the other
  // one accepts.
  EXPECT_EQ(Fetch({.url = h.URL("/api/v1/settings"), .headers = {"Authorization: Bearer " + token}})
                .status,
            401)
      << "a session is not accepted on the loopback listener";
  // The session is valid, so the answer is 403 and not 401: the route itself is closed to remote
  // callers, whatever token they bring.
  FetchResult local_only = Remote("GET", "/api/v1/remote/pairing", std::nullopt, token);
  EXPECT_EQ(local_only.status, 403);
  EXPECT_EQ(Remote("POST", "/api/v1/auth/launch", R"({"code":"ab"})").status, 403);
  // The event stream's tokens over TLS: remote_events_test.cc.

  std::string pairing = Pairing(/*make=*/true)["pairingToken"];
  FetchResult paired = Remote("POST", "/api/v1/auth/pair",
                              core::DumpJson(core::Json{{"pairingToken", pairing}}));
  ASSERT_EQ(paired.status, 200) << paired.body;
  std::string second = core::Json::parse(paired.body)["token"];
  // A pairing token works once. The first exchange used it up, so the same body now gets 401.
  EXPECT_EQ(Remote("POST", "/api/v1/auth/pair",
                   core::DumpJson(core::Json{{"pairingToken", pairing}}))
                .status,
            401);

  // Logging out ends only the session whose token was sent. The one obtained by pairing goes on
  // working, which the last line checks.
  EXPECT_EQ(Remote("POST", "/api/v1/auth/logout", std::nullopt, token).status, 204);
  EXPECT_EQ(Remote("GET", "/api/v1/settings", std::nullopt, token).status, 401);
  EXPECT_EQ(Remote("GET", "/api/v1/settings", std::nullopt, second).status, 200);
}

TEST_F(RemoteListenerTest, APortChangeRestartsKeepingSessionsAndSwitchingOffEndsThem) {
  int first = UnusedPort();
  Enable(first);
  std::string token = LoginToken();
  std::string fingerprint = Pairing()["fingerprint"];
  int second = UnusedPort();
  Enable(second);
  EXPECT_EQ(h.server->RemotePort(), second);
  // Fetch reports status 0 when no HTTP response came at all, which is what a refused connection
  // gives.
  EXPECT_EQ(Fetch({.url = fmt::format("https://127.0.0.1:{}/api/v1/health", first),
                   .insecure = true})
                .status,
            0)
      << "the old port is closed";
  EXPECT_EQ(Remote("GET", "/api/v1/settings", std::nullopt, token).status, 200);
  EXPECT_EQ(Pairing()["fingerprint"], fingerprint) << "the certificate is reused";

  // Counting the start messages before and after shows that applying an unchanged configuration
  // leaves the running listener alone.
  size_t restarts = h.home.LogCount("api: remote listener started");
  Enable(second);  // nothing of the remote configuration changed
  EXPECT_EQ(h.home.LogCount("api: remote listener started"), restarts);

  Enable(second, false);
  EXPECT_EQ(h.server->RemotePort(), 0);
  // Switching off ends the sessions, unlike the move to another port above, which kept the token
  // usable.
  EXPECT_EQ(RemoteTesting::Auth(*h.server).SessionCount(), 0u);
  core::Json off = Pairing();
  EXPECT_FALSE(off["listening"]);
  EXPECT_EQ(off["fingerprint"], fingerprint);
  EXPECT_EQ(off["error"], "remote access is disabled: enable it in the settings (api.remote.enabled)");
  EXPECT_FALSE(off.contains("pairingToken"));
}

TEST_F(RemoteListenerTest, APortInUseFailsAndTheNextChangeRetries) {
  // Held through a pointer so that the port can be released in the middle of the test.
  auto held = std::make_unique<HeldPort>();
  int port = held->port();
  Enable(port);
  EXPECT_EQ(h.server->RemotePort(), 0);
  core::Json failed = Pairing();
  EXPECT_TRUE(failed["enabled"]);
  EXPECT_FALSE(failed["listening"]);
  EXPECT_NE(failed["error"].get<std::string>().find(fmt::format("listen tcp 127.0.0.1:{}", port)),
            std::string::npos)
      << failed.dump();
  // Enable made the first failed start and reading the pairing state made the second, so at least
  // two messages are expected.
  EXPECT_GE(h.home.LogCount("api: cannot start the remote listener"), 2u)
      << "the pairing request tried again";
  // With the port free again, the next read of the pairing state starts the listener, without a
  // change of settings.
  held.reset();
  core::Json retried = Pairing();
  EXPECT_TRUE(retried["listening"]) << retried.dump();
  EXPECT_FALSE(retried.contains("error"));
  EXPECT_EQ(h.server->RemotePort(), port);
}

// Shuts down this process's socket listening on port, which makes its accept fail; false when
// there is none.
bool BreakListener(int port) {
  int broken = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int listening = 0;
    socklen_t optlen = sizeof(listening);
    // Connections accepted from the listener have the same local port, so SO_ACCEPTCONN is needed
    // to tell the listening socket from them. Descriptors that are not sockets, such as the one
    // reading this directory, fail at getsockname and are passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) {
      broken = fd;
    }
  }
  // The socket is shut down and not closed, so the descriptor still belongs to the server and its
  // number cannot be reused before the server closes it.
  return broken >= 0 && ::shutdown(broken, SHUT_RDWR) == 0;
}

TEST_F(RemoteListenerTest, AListenerThatStopsServingIsDroppedAndStartedAgain) {
  int port = UnusedPort();
  Enable(port);
  ASSERT_EQ(h.server->RemotePort(), port);
  ASSERT_TRUE(BreakListener(port));
  // Enable logged the first start, so a count of two means that the server started the listener
  // again by itself.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return h.home.LogCount("api: remote listener started") >= 2; },
                             std::chrono::seconds(30)));
  EXPECT_GE(h.home.LogCount("api: remote listener stopped"), 1u);
  EXPECT_EQ(h.server->RemotePort(), port);
  EXPECT_EQ(Remote("GET", "/api/v1/health").status, 200);
}

// The listener fails while the settings watcher applies a change that leaves it as it is, after
// the watcher took the newest settings: no later change comes to wake it.
TEST_F(RemoteListenerTest, AListenerThatStopsServingWhileAChangeIsAppliedIsStartedAgain) {
  int port = UnusedPort();
  Enable(port);
  ASSERT_EQ(h.server->RemotePort(), port);
  // Shared with the hook, which runs on the watcher's thread; the flag is atomic because this
  // thread polls it.
  auto broke = std::make_shared<std::atomic<bool>>(false);
  RemoteTesting::AfterWatchedApply(*h.server, [&h = h, broke, port] {
    // Acts once, and only when the watcher has applied the change to 48 hours and no newer one is
    // waiting. Breaking the listener earlier would let a later change bring it back and hide the
    // case under test.
    if (*broke || RemoteTesting::PendingChanges(*h.server) != 0 ||
        h.home.settings->Get().api.remote.session_ttl_hours != 48) {
      return;
    }
    if (!BreakListener(port)) return;
    // Holds the watcher inside its hook until the server has dropped the listener, so the failure
    // falls while the change is still being applied.
    testsupport::WaitUntil([&] { return h.server->RemotePort() == 0; }, std::chrono::seconds(30));
    *broke = true;
  });
  // Not done through Enable, which would apply the settings on this thread: here the watcher has
  // to do it.
  auto updated = h.home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.api.remote.session_ttl_hours = 48;  // read on use: the listener stays as it is
    return {};
  });
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return broke->load(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return h.home.LogCount("api: remote listener started") >= 2; },
                             std::chrono::seconds(30)));
  // Takes the hook out before the test ends, since it refers to the fixture's server.
  RemoteTesting::AfterWatchedApply(*h.server, nullptr);
  EXPECT_EQ(h.server->RemotePort(), port);
  EXPECT_EQ(Remote("GET", "/api/v1/health").status, 200);
}

// A connection that never starts its handshake cannot keep a client out: at the limit it is the
// one that goes, and beyond 64 unfinished handshakes the oldest goes too.
TEST_F(RemoteListenerTest, ConnectionsThatNeverHandshakeMakeRoom) {
  // The limit counts only for listeners started afterwards, so it has to be set before Enable.
  RemoteTesting::SetConnLimit(*h.server, 1);
  int port = UnusedPort();
  Enable(port);
  ASSERT_EQ(h.server->RemotePort(), port);
  // Opens a TCP connection and sends nothing on it. The port is captured by reference, so calls
  // made after the listener has moved reach the new one. The caller closes the descriptor.
  auto connect = [&port] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    return fd;
  };
  // A recv of 0 means that the server closed the connection. While it is still open and silent the
  // call gives -1, and the wait goes on.
  auto closed_by_server = [](int fd) {
    char c;
    return testsupport::WaitUntil([&] { return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0; },
                                  std::chrono::seconds(30));
  };
  // This takes the only place, so the request below can be served only if the silent connection is
  // put out.
  int holder = connect();
  FetchResult served = Remote("GET", "/api/v1/health");
  EXPECT_EQ(served.status, 200) << served.error;
  EXPECT_TRUE(closed_by_server(holder));
  ::close(holder);

  RemoteTesting::SetConnLimit(*h.server, 256);
  // Moving to a new port restarts the listener, which is what brings the limit of 256 into force.
  Enable(UnusedPort());
  port = h.server->RemotePort();
  std::vector<int> silent;
  // 65 silent connections are one more than the 64 unfinished handshakes allowed and far below the
  // limit of 256, so only the handshake rule can close the first.
  for (int i = 0; i < 65; ++i) silent.push_back(connect());
  EXPECT_TRUE(closed_by_server(silent.front()));
  EXPECT_EQ(Remote("GET", "/api/v1/health").status, 200);
  for (int fd : silent) ::close(fd);
}

TEST(RemoteCertHosts, NamesTheMachineAndItsIPv4Addresses) {
  ServerHome h;
  RemoteTesting::SetMachine(*h.server, {"10.0.0.5", "192.168.1.10", "2001:db8::5"}, "MyHost");
  using List = std::vector<std::string>;
  // Bound to every address, the certificate names all the machine's IPv4 addresses but not its
  // IPv6 one. The host name is lower-cased and, having no dot, also gets a .local form.
  EXPECT_EQ(RemoteTesting::CertHosts(*h.server, "0.0.0.0"),
            (List{"localhost", "127.0.0.1", "::1", "myhost", "myhost.local", "10.0.0.5",
                  "192.168.1.10"}));
  // Bound to one address, it names that one and leaves out 10.0.0.5.
  EXPECT_EQ(RemoteTesting::CertHosts(*h.server, "192.168.1.10"),
            (List{"localhost", "127.0.0.1", "::1", "myhost", "myhost.local", "192.168.1.10"}));
  // A host name that already has a dot gets no .local form.
  RemoteTesting::SetMachine(*h.server, {}, "box.example.org");
  EXPECT_EQ(RemoteTesting::CertHosts(*h.server, "::1"),
            (List{"localhost", "127.0.0.1", "::1", "box.example.org"}));
  // A name with an underscore and one of 254 characters are both left out of the list, with their
  // .local forms.
  for (std::string bad : {std::string("under_score"), std::string(254, 'a')}) {
    RemoteTesting::SetMachine(*h.server, {}, bad);
    EXPECT_EQ(RemoteTesting::CertHosts(*h.server, "127.0.0.1"),
              (List{"localhost", "127.0.0.1", "::1", "127.0.0.1"}));
  }
}

}  // namespace
}  // namespace dovrik::api
