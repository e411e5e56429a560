// SSH sessions, host-key checks and trust against OpenSSH's sshd started on loopback.
#include "protocol/sftpdl/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "core/classify.h"
#include "core/log.h"
#include "core/settings.h"
#include "netx/factory.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/sftpdl/sftp_testing.h"
#include "protocol/sftpdl/trust.h"
#include "support/counting_factory.h"
#include "support/generated_content.h"

namespace dovrik::sftpdl {
namespace {

// Writer and checker share this seed: the files under srv are generated from it, and
// GeneratedBytes recomputes the expected bytes for a range without reading them back.
constexpr uint64_t kSeed = 7;
// Deliberately uneven against a 64 KiB buffer: 300000 is 4 * 65536 + 37856, so a read of the whole
// file ends on a short piece.
constexpr int64_t kSize = 300000;
// More than a whole window of reads ahead past any end the tests give.
constexpr int64_t kBigSize = 12 << 20;
const char kPassphrase[] = "open sesame";

// Gives null when the error carries no TaskError. Tests use that both ways: most require one, and
// the cancellation test requires that there is none.
std::shared_ptr<const core::TaskError> TaskErr(const core::Error& err) {
  return core::As<core::TaskError>(err);
}

// A loopback port whose connections the kernel accepts and nobody ever answers.
class SilentListener {
 public:
  // Port 0 in the zeroed address asks the kernel for a free port, and getsockname writes the
  // chosen one back into sa. Nothing ever calls accept; the backlog of 8 is enough for a client's
  // TCP connect to succeed and then hear silence.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The steps stop at the first failure and leave port_ at 0, so a test must check port() before
    // it uses the listener.
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), len) == 0 && ::listen(fd_.Get(), 8) == 0 &&
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  int port() const { return port_; }

 private:
  platform::UniqueFd fd_;
  int port_ = 0;
};

// One sshd and one set of keys serve the whole suite through the static members, because starting
// them is slow. What a connect can change, the data directory with its known_hosts file, the
// settings and the slot counter, is a plain member and so is new for each test.
class SftpSshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new platform::ScopedTempDir("dovrik-sftp");
    plain_ = testing::NewKey(dir_->Path("plain"), "ed25519");
    encrypted_ = testing::NewKey(dir_->Path("enc"), "ed25519", kPassphrase);
    rsa_ = testing::NewKey(dir_->Path("rsa"), "rsa", kPassphrase);
    std::string srv = dir_->Path("srv");
    std::filesystem::create_directories(srv + "/sub");
    ASSERT_TRUE(testsupport::WriteGeneratedFile(srv + "/file.bin", kSeed, kSize));
    ASSERT_TRUE(testsupport::WriteGeneratedFile(srv + "/big.bin", kSeed, kBigSize));
    // The server accepts the three user keys, so a login that fails in these tests is not down to
    // a key it was never told about.
    std::vector<std::string> keys;
    for (const char* k : {"plain", "enc", "rsa"}) {
      keys.push_back(testing::ReadAll(dir_->Path(std::string(k) + ".pub")));
    }
    // Two host keys let the tests tell which one a handshake picked. The server prefers neither by
    // itself here; what the client has on record steers the choice.
    auto server = testsupport::Sshd::Start({.host_keys = {"ed25519", "rsa"},
                                            .authorized_keys = keys,
                                            .start_dir = srv,
                                            .extra_config = "HostKeyAlgorithms +ssh-rsa"});
    ASSERT_TRUE(server) << server.error().Message();
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes. If the start
    // failed, the assertion above has returned already, server_ is still null and SetUp skips.
    server_ = server->release();
  }
  static void TearDownTestSuite() {
    // The server goes first, since it serves files from a folder inside dir_.
    delete server_;
    delete dir_;
  }

  // Both settings callbacks copy settings_ at the time of the call, not here. A test can therefore
  // change a timeout in its body and the next connect sees it.
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no sshd";
    settings_.network.proxy.mode = "none";
    auto inner = netx::NewFactory(
        {.settings = [this] { return std::make_shared<const core::Settings>(settings_); },
         .version = "test",
         .load_system_proxy = netx::NoSystemProxy});
    // The wrapper counts the connection slots in held, and on_dial lets a test learn that a dial
    // took place. Tests expect held to be back at 0 once a client is closed or refused.
    factory_ = std::make_shared<testsupport::CountingFactory>(inner);
    env_.http = factory_;
    env_.settings = [this] { return std::make_shared<const core::Settings>(settings_); };
    env_.data_dir = data_.Path();
  }

  // Port 0 stands for the suite's shared server; tests with a server or listener of their own pass
  // its port.
  std::string Addr(int port = 0) const {
    return "127.0.0.1:" + std::to_string(port ? port : server_->Port());
  }
  std::string Link(std::string_view path, int port = 0) const {
    return fmt::format("sftp://{}@{}{}", LocalUser(), Addr(port), path);
  }
  // A key that can't be parsed is recorded as a test failure, and an empty key is returned so that
  // the caller can go on.
  static PublicKey ServerKey(const std::string& type) {
    auto key = ParseAuthorizedKey(server_->HostKey(type));
    EXPECT_TRUE(key) << type;
    return key ? *key : PublicKey{};
  }
  // The default argument is evaluated at each call, so it picks up the path that SetUpTestSuite
  // stored in plain_. A failed parse is reported and leaves the signer null.
  AuthInfo KeyAuth(const std::string& key = plain_, const std::string& passphrase = "") {
    auto signer = ParseKey(testing::KeyCredential(key, "", passphrase));
    EXPECT_TRUE(signer) << signer.error().Message();
    return AuthInfo{.user = LocalUser(), .signer = signer ? *signer : nullptr, .source = "key"};
  }
  // The daemon's file records the server's Ed25519 key.
  void TrustServer() { ASSERT_TRUE(WriteKnownHost(DaemonKnownHosts(data_.Path()), Addr(), ServerKey("ed25519"))); }

  // The verifier is the caller's, because tests ask it afterwards which fingerprint it accepted. A
  // link that doesn't parse comes back as an error like a failed connect.
  core::Result<std::unique_ptr<Client>> Open(std::string_view path, const AuthInfo& auth,
                                             Verifier& verifier,
                                             const core::Context& ctx = core::Context::Background(),
                                             int port = 0) {
    auto t = ParseTarget(Link(path, port));
    if (!t) return core::Fail(t.error());
    return Client::Connect(ctx, env_, *t, auth, verifier);
  }
  // With no user files by default, the known_hosts of the account running the tests has no say in
  // the outcome.
  Verifier NewVerifier(std::string pin = "", std::vector<std::string> user_files = {}) {
    return Verifier(data_.Path(), user_files, std::move(pin));
  }

  static platform::ScopedTempDir* dir_;
  static testsupport::Sshd* server_;
  static std::string plain_, encrypted_, rsa_;
  platform::ScopedTempDir data_{"dovrik-sftp-data"};
  core::Settings settings_ = core::DefaultSettings("");
  std::shared_ptr<testsupport::CountingFactory> factory_;
  core::Env env_;
};

platform::ScopedTempDir* SftpSshd::dir_ = nullptr;
testsupport::Sshd* SftpSshd::server_ = nullptr;
std::string SftpSshd::plain_, SftpSshd::encrypted_, SftpSshd::rsa_;

// Follows one host through its life: refused as unknown, trusted by fingerprint, accepted, then
// trusted again without effect.
TEST_F(SftpSshd, UnknownHostIsRefusedUntilTrusted) {
  const std::string fp = Fingerprint(ServerKey("ed25519"));
  {
    Verifier v = NewVerifier();
    auto c = Open("/file.bin", KeyAuth(), v);
    ASSERT_FALSE(c);
    auto te = TaskErr(c.error());
    ASSERT_TRUE(te) << c.error().Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kAuthRequired);
    EXPECT_FALSE(te->retryable);
    EXPECT_EQ(te->op, "connect");
    auto hk = core::As<HostKeyError>(c.error());
    ASSERT_TRUE(hk);
    // A known_hosts entry for a port other than 22 puts the address in brackets followed by the
    // port, and the error must name the host in that same form.
    EXPECT_EQ(hk->host, fmt::format("[127.0.0.1]:{}", server_->Port()));
    EXPECT_EQ(hk->key_type, "ssh-ed25519");
    EXPECT_EQ(hk->fingerprint, fp);
    EXPECT_EQ(hk->status, HostKeyStatus::kUnknown);
    EXPECT_EQ(te->message, hk->Message());
    EXPECT_EQ(factory_->held.load(), 0) << "a refused connect releases its slot";
  }

  // Only the fingerprint is passed in, yet the file checked below holds the full key, so the call
  // has to fetch the key from the server and compare it.
  auto trusted = TrustHostKey(core::Context::Background(), env_, Addr(), fp, false, {});
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(*trusted, fp);
  const std::string file = DaemonKnownHosts(data_.Path());
  std::string text = testing::ReadAll(file);
  EXPECT_EQ(text, testing::KnownLine(fmt::format("[127.0.0.1]:{}", server_->Port()),
                                     ServerKey("ed25519")) + "\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Verifier v = NewVerifier();
  auto c = Open("/file.bin", KeyAuth(), v);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(v.AcceptedFingerprint(), fp);
  (*c)->Close();
  EXPECT_EQ(factory_->held.load(), 0);

  // Trusting a recorded key again writes nothing (the blank line would go at a rewrite).
  std::ofstream(file, std::ios::app) << "\n";
  ASSERT_TRUE(TrustHostKey(core::Context::Background(), env_, Addr(), fp, false, {}));
  EXPECT_EQ(testing::ReadAll(file), text + "\n");
}

// Each row sets up the two known_hosts files and a pin, and names the status that must win when
// they disagree.
TEST_F(SftpSshd, RefusedAndPinnedKeys) {
  const PublicKey real = ServerKey("ed25519");
  const std::string fp = Fingerprint(real);
  const PublicKey other = testing::FakeKey("ssh-ed25519", 'o');
  const std::string host = fmt::format("[127.0.0.1]:{}", server_->Port());
  std::string user_file = data_.Path("user_known_hosts");
  struct Case {
    const char* name;
    std::string daemon;     // daemon's file
    std::string user;       // user's file
    std::string pin;
    // An empty value means that the connection must succeed.
    std::optional<HostKeyStatus> refused;  // none: accepted
  };
  // The rows fix the precedence. A revocation in either file's reach beats an accepted key, a
  // changed key is not excused by a matching pin, and a pin must match even when the key is
  // recorded. The lower-case "sha256:" prefix (7 characters are cut from the real one) and the
  // trailing "=" show that a pin may be written either way.
  for (const Case& c : {
           Case{.name = "changed, even with a pin equal to the new key",
                .daemon = testing::KnownLine(host, other), .pin = fp,
                .refused = HostKeyStatus::kChanged},
           Case{.name = "revoked in the user's file beats the daemon's",
                .daemon = testing::KnownLine(host, real),
                .user = "@revoked * " + testing::KnownLine("", real).substr(1),
                .refused = HostKeyStatus::kRevoked},
           Case{.name = "accepted key with another pin", .daemon = testing::KnownLine(host, real),
                .pin = Fingerprint(other), .refused = HostKeyStatus::kMismatch},
           Case{.name = "unknown host with its pin", .pin = "sha256:" + fp.substr(7) + "="},
           Case{.name = "unknown host with another pin", .pin = Fingerprint(other),
                .refused = HostKeyStatus::kMismatch},
           Case{.name = "accepted by the user's file alone",
                .daemon = testing::KnownLine(host, other), .user = testing::KnownLine(host, real)},
       }) {
    SCOPED_TRACE(c.name);
    // Truncating both files keeps one row's entries from reaching the next, as the rows share a
    // data directory. A row that leaves a file out gets a single blank line there, which must
    // count as no entry.
    std::ofstream(DaemonKnownHosts(data_.Path()), std::ios::trunc) << c.daemon << "\n";
    std::ofstream(user_file, std::ios::trunc) << c.user << "\n";
    // The verifier is made after the files are written, and a new one per row keeps an earlier
    // verdict from carrying over.
    Verifier v = NewVerifier(c.pin, {user_file});
    auto conn = Open("/file.bin", KeyAuth(), v);
    if (!c.refused) {
      EXPECT_TRUE(conn) << conn.error().Message();
      continue;
    }
    ASSERT_FALSE(conn);
    auto hk = core::As<HostKeyError>(conn.error());
    ASSERT_TRUE(hk) << conn.error().Message();
    EXPECT_EQ(hk->status, *c.refused);
    EXPECT_EQ(TaskErr(conn.error())->kind, core::ErrorKind::kAuthRequired);
  }
}

// Here the whole key line is given instead of a fingerprint, and the states build on each other:
// revoked, then changed, then replaced.
TEST_F(SftpSshd, TrustRefusesRevokedAndChangedKeys) {
  const PublicKey real = ServerKey("ed25519");
  const std::string fp = Fingerprint(real);
  const std::string host = fmt::format("[127.0.0.1]:{}", server_->Port());
  const std::string daemon = DaemonKnownHosts(data_.Path());
  std::string user_file = data_.Path("user_known_hosts");
  auto key_line = server_->HostKey("ed25519");

  std::ofstream(user_file) << "@revoked " << host << " " << key_line << "\n";
  auto revoked = TrustHostKey(core::Context::Background(), env_, Addr(), key_line, false, {user_file});
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(core::Is(revoked.error(), core::ErrConflict));
  EXPECT_EQ(revoked.error().Message(),
            fmt::format("conflict: the key ssh-ed25519 {} of {} is marked @revoked in a "
                        "known_hosts file: it cannot be trusted",
                        fp, host));
  // A refusal must come before any write: the daemon's file doesn't exist yet and must not appear.
  EXPECT_FALSE(std::filesystem::exists(daemon));

  // No user file is passed from here on, so the revocation above no longer applies and the only
  // conflict is this other recorded key.
  std::ofstream(daemon) << testing::KnownLine(host, testing::FakeKey("ssh-ed25519", 'o')) << "\n";
  auto changed = TrustHostKey(core::Context::Background(), env_, server_->Port() == 22 ? "127.0.0.1" : host,
                              key_line, false, {});
  ASSERT_FALSE(changed);
  EXPECT_TRUE(core::Is(changed.error(), core::ErrConflict));
  EXPECT_EQ(changed.error().Message(),
            fmt::format("conflict: another key is recorded for {} (possible man-in-the-middle): "
                        "check ssh-ed25519 {} with the server's administrator, then replace the "
                        "recorded key explicitly",
                        host, fp));
  // With replace set, the old line goes and is not kept beside the new one: the file holds exactly
  // one line afterwards.
  auto replaced = TrustHostKey(core::Context::Background(), env_, host, key_line, true, {});
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(testing::ReadAll(daemon), testing::KnownLine(host, real) + "\n");

  auto bad = TrustHostKey(core::Context::Background(), env_, Addr(), "not a key", false, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(TaskErr(bad.error())->message, "expected an SSH public key or a SHA256 fingerprint");
  // Port 0 is out of range, so the host is rejected although the key is a good one.
  auto bad_host = TrustHostKey(core::Context::Background(), env_, "h:0", key_line, false, {});
  ASSERT_FALSE(bad_host);
  EXPECT_EQ(TaskErr(bad_host.error())->message, "invalid host: invalid port");
}

TEST_F(SftpSshd, TrustByRsaFingerprintRecordsTheRsaKey) {
  const PublicKey rsa = ServerKey("rsa");
  // The server holds an Ed25519 key as well, so trusting by this fingerprint works only if the RSA
  // key is the one that gets compared.
  auto trusted = TrustHostKey(core::Context::Background(), env_, Addr(), Fingerprint(rsa), false, {});
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(*trusted, Fingerprint(rsa));
  EXPECT_EQ(testing::ReadAll(DaemonKnownHosts(data_.Path())),
            testing::KnownLine(fmt::format("[127.0.0.1]:{}", server_->Port()), rsa) + "\n");

  // The recorded RSA key steers the handshake to it: the server presents it (signed with SHA-2).
  Verifier v = NewVerifier();
  // One recorded ssh-rsa key stands for three signature algorithms, with the SHA-2 ones first and
  // the SHA-1 one last.
  EXPECT_EQ(v.KnownKeyTypes(Addr()),
            (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  auto c = Open("/file.bin", KeyAuth(), v);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(v.AcceptedFingerprint(), Fingerprint(rsa));

  // No key of the server has this fingerprint. The result is a conflict and not a plain connection
  // error, so the user learns that the server shows something else.
  auto gone = TrustHostKey(core::Context::Background(), env_, Addr(),
                           Fingerprint(testing::FakeKey("ssh-ed25519", 'z')), false, {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::Is(gone.error(), core::ErrConflict));
  EXPECT_NE(gone.error().Message().find("presents another key now"), std::string::npos)
      << gone.error().Message();
}

// The directory iterator holds a descriptor of its own while it counts. That adds the same one to
// each call, so comparing two results is still exact.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST_F(SftpSshd, KeyLogins) {
  TrustServer();
  // Taken after the suite's server is up and its key recorded, so that only the sessions below can
  // change the count.
  const size_t fds = OpenDescriptors();
  struct Case {
    const char* name;
    std::string key, passphrase;
  };
  for (const Case& c : {
           Case{"plain ed25519", plain_, ""},
           Case{"encrypted ed25519", encrypted_, kPassphrase},
           Case{"encrypted rsa", rsa_, kPassphrase},
       }) {
    SCOPED_TRACE(c.name);
    Verifier v = NewVerifier();
    // The "~" part is resolved on the server against the folder the session starts in, which is
    // srv here.
    auto conn = Open("/~/file.bin", KeyAuth(c.key, c.passphrase), v);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto rf = (*conn)->Stat(core::Context::Background());
    ASSERT_TRUE(rf) << rf.error().Message();
    // The client is not closed explicitly: it is destroyed at the end of each round, and the
    // descriptor count after the loop relies on the destructor closing the session.
    EXPECT_EQ(rf->size, kSize);
  }
  EXPECT_EQ(OpenDescriptors(), fds) << "a closed session leaves no descriptor open";


  Verifier v = NewVerifier();
  // There is neither a key nor a password, so the host key passes and the login fails. Retrying
  // could not help, hence the check on retryable.
  auto none = Open("/file.bin", AuthInfo{.user = LocalUser()}, v);
  ASSERT_FALSE(none);
  auto te = TaskErr(none.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kAuthRequired);
  EXPECT_EQ(te->message, "SSH authentication failed");
  EXPECT_FALSE(te->retryable);
  EXPECT_EQ(factory_->held.load(), 0);
}

TEST_F(SftpSshd, StatPathsAndRead) {
  TrustServer();
  const std::string srv = dir_->Path("srv");
  struct stat st;
  // The local file's own mtime is the reference for what the server reports.
  ASSERT_EQ(::stat((srv + "/file.bin").c_str(), &st), 0);
  struct Case {
    const char* path;
    std::string resolved;
    bool is_dir;
  };
  // Resolved paths are absolute, with ".." worked out and the trailing slash gone. The empty path
  // means the start folder itself.
  for (const Case& c : {
           Case{"/~/file.bin", srv + "/file.bin", false},
           Case{"/~/sub/../file.bin", srv + "/file.bin", false},
           Case{"", srv, true},
           Case{"/~/sub/", srv + "/sub", true},
       }) {
    SCOPED_TRACE(c.path);
    Verifier v = NewVerifier();
    auto conn = Open(c.path, KeyAuth(), v);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto rf = (*conn)->Stat(core::Context::Background());
    ASSERT_TRUE(rf) << rf.error().Message();
    EXPECT_EQ(rf->path, c.resolved);
    EXPECT_EQ(rf->is_dir, c.is_dir);
    if (!c.is_dir) {
      EXPECT_EQ(rf->mtime, core::Time(std::chrono::seconds(st.st_mtime)));
    }
  }

  Verifier v = NewVerifier();
  // Connecting doesn't look at the path: the session opens for a missing file, and the error comes
  // from Stat.
  auto missing = Open("/~/nope.bin", KeyAuth(), v);
  ASSERT_TRUE(missing);
  auto rf = (*missing)->Stat(core::Context::Background());
  ASSERT_FALSE(rf);
  auto te = TaskErr(rf.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kNotFound);
  EXPECT_EQ(te->message, "no such file or directory on the server");
  EXPECT_EQ(te->op, "probe");
  EXPECT_FALSE(te->retryable);
  (*missing)->Close();

  auto conn = Open(srv + "/file.bin", KeyAuth(), v);
  ASSERT_TRUE(conn) << conn.error().Message();
  // The connection takes over the client, so x->Close() at the end is what gives the slot back.
  auto x = Client::AsConn(std::move(*conn), srv + "/file.bin");
  int64_t payload = 0;
  // Buffers smaller than one answer, of one answer, and of more than one.
  for (size_t buf_size : {size_t{1000}, size_t{65536}, size_t{4 * 65536 + 3}}) {
    // The last two offsets are the edges: kSize - 1 leaves one byte, and kSize leaves nothing, so
    // the first Read must report the end at once.
    for (int64_t offset : {int64_t{0}, int64_t{123457}, kSize - 1, kSize}) {
      SCOPED_TRACE(fmt::format("offset {}, buffer of {}", offset, buf_size));
      // The twelve streams follow each other on one session, so a stream that left an answer
      // unread would spoil the next one's data.
      auto s = x->Open(core::Context::Background(), offset);
      ASSERT_TRUE(s) << s.error().Message();
      std::string got;
      std::vector<char> buf(buf_size);
      while (true) {
        auto n = (*s)->Read(buf);
        if (!n) {
          EXPECT_TRUE(core::Is(n.error(), core::ErrEOF)) << n.error().Message();
          break;
        }
        got.append(buf.data(), *n);
      }
      EXPECT_EQ(got, testsupport::GeneratedBytes(kSeed, offset, kSize - offset));
      // Each buffer size adds 300000 + 176543 + 1 + 0 = 476544 bytes, so payload ends at 1429632
      // after the three of them.
      payload += static_cast<int64_t>(got.size());
    }
  }
  auto* progress = dynamic_cast<xfer::ProgressConn*>(x.get());
  ASSERT_TRUE(progress);
  // Protocol traffic counts too.
  EXPECT_GT(progress->BytesReceived(), payload);
  EXPECT_TRUE(x->Close());
  EXPECT_EQ(factory_->held.load(), 0);
}

// A stream told where its reader stops asks for nothing past it, also when the end moves lower
// while it reads (another connection took the rest), and leaves the session clean for the next.
TEST_F(SftpSshd, StreamToldItsEndReadsNoFurther) {
  TrustServer();
  Verifier v = NewVerifier();
  auto conn = Open("/~/big.bin", KeyAuth(), v);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto rf = (*conn)->Stat(core::Context::Background());
  ASSERT_TRUE(rf) << rf.error().Message();
  auto x = Client::AsConn(std::move(*conn), rf->path);
  auto* progress = dynamic_cast<xfer::ProgressConn*>(x.get());
  ASSERT_TRUE(progress);
  struct Case {
    int64_t offset, end;
    int64_t lowered = -1;  // the end after the first read; -1: unchanged
  };
  // The rows cover a start at 0, a start and end off any block boundary, an end that drops from 7
  // MiB to one byte past 4 MiB, and an end that is also the end of the file.
  for (const Case& c : {Case{.offset = 0, .end = 1 << 20},
                        Case{.offset = 70001, .end = 2 * 1048576 + 12345},
                        Case{.offset = 3 << 20, .end = 7 << 20, .lowered = (4 << 20) + 1},
                        Case{.offset = kBigSize - 100000, .end = kBigSize}}) {
    SCOPED_TRACE(fmt::format("{} to {}, lowered to {}", c.offset, c.end, c.lowered));
    // The counter runs over the whole connection, so each row measures its own growth. For the
    // first row the growth must stay below 1 MiB + 256 KiB, where the extra 256 KiB leaves room
    // for protocol overhead.
    const int64_t before = progress->BytesReceived();
    auto s = x->Open(core::Context::Background(), c.offset);
    ASSERT_TRUE(s) << s.error().Message();
    (*s)->SetEnd(c.end);
    int64_t end = c.end;
    std::string got;
    std::vector<char> buf(256 * 1024);
    while (c.offset + static_cast<int64_t>(got.size()) < end) {
      const int64_t left = end - c.offset - static_cast<int64_t>(got.size());
      // The span is cut to what is left, so the reader itself never asks beyond the end; near the
      // end of a row it is smaller than the buffer.
      auto n = (*s)->Read(std::span<char>(buf.data(), std::min<size_t>(buf.size(), left)));
      ASSERT_TRUE(n) << n.error().Message();
      got.append(buf.data(), *n);
      // This is true once per row at most. The first read brings 256 KiB or less, well short of
      // the 1048577 bytes up to the lowered end, so the end never falls behind what was already
      // read.
      if (c.lowered >= 0 && end != c.lowered) {
        end = c.lowered;
        (*s)->SetEnd(end);
      }
    }
    got.resize(static_cast<size_t>(end - c.offset));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of content.
    EXPECT_TRUE(got == testsupport::GeneratedBytes(kSeed, c.offset, end - c.offset));
    // The stream must close without error before the next row opens another one on the same
    // session.
    ASSERT_TRUE((*s)->Close());
    // What was asked before the end moved is still owed and drained; nothing past the end is.
    EXPECT_LT(progress->BytesReceived() - before, c.end - c.offset + (256 << 10));
  }
  EXPECT_TRUE(x->Close());
}

// The cipher is the first of ours the server also offers: AES-GCM where the processor has AES,
// and any other the server insists on still connects and reads.
TEST_F(SftpSshd, CipherIsTheFirstOfOursTheServerOffers) {
#if defined(__x86_64__)
  // AES-GCM needs both features: aes for the cipher itself and pclmul for its authentication tag.
  const bool aes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  const bool aes = false;
#endif
  struct Case {
    std::string offered;  // the server's Ciphers line; empty: its defaults
    std::string want;
  };
  std::vector<std::string> keys = {testing::ReadAll(dir_->Path("plain.pub"))};
  // In the third row the server names aes128-ctr first and aes256-gcm still wins, because the
  // client's order decides. The last row leaves only a cipher that the client ranks lower.
  for (const Case& c : {
           Case{"", aes ? "aes128-gcm@openssh.com" : "chacha20-poly1305@openssh.com"},
           Case{"chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com"},
           Case{"aes128-ctr,aes256-gcm@openssh.com", "aes256-gcm@openssh.com"},
           Case{"aes128-ctr", "aes128-ctr"},
       }) {
    SCOPED_TRACE(c.offered);
    // Ciphers are fixed when sshd starts, so each row runs a server of its own.
    auto sshd = testsupport::Sshd::Start(
        {.authorized_keys = keys,
         .start_dir = dir_->Path("srv"),
         .extra_config = c.offered.empty() ? "" : "Ciphers " + c.offered});
    ASSERT_TRUE(sshd) << sshd.error().Message();
    const int port = (*sshd)->Port();
    auto key = ParseAuthorizedKey((*sshd)->HostKey("ed25519"));
    ASSERT_TRUE(key);
    // The port is part of the recorded host, so the shared server's entry would not cover this
    // one.
    ASSERT_TRUE(WriteKnownHost(DaemonKnownHosts(data_.Path()), Addr(port), *key));
    Verifier v = NewVerifier();
    auto conn = Open("/~/file.bin", KeyAuth(), v, core::Context::Background(), port);
    ASSERT_TRUE(conn) << conn.error().Message();
    // Both directions are negotiated separately. The check has to come before AsConn, which takes
    // the client away.
    EXPECT_EQ(ssh_get_cipher_in((*conn)->ssh()), c.want);
    EXPECT_EQ(ssh_get_cipher_out((*conn)->ssh()), c.want);
    auto rf = (*conn)->Stat(core::Context::Background());
    ASSERT_TRUE(rf) << rf.error().Message();
    auto x = Client::AsConn(std::move(*conn), rf->path);
    auto s = x->Open(core::Context::Background(), 0);
    ASSERT_TRUE(s) << s.error().Message();
    std::string got;
    std::vector<char> buf(65536);
    for (;;) {
      auto n = (*s)->Read(buf);
      if (!n) {
        EXPECT_TRUE(core::Is(n.error(), core::ErrEOF)) << n.error().Message();
        break;
      }
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, testsupport::GeneratedBytes(kSeed, 0, kSize));
    EXPECT_TRUE(x->Close());
  }
}

TEST_F(SftpSshd, EcdsaOnlyServerRecordedWithEd25519IsUnsupported) {
  auto ecdsa = testsupport::Sshd::Start({.host_keys = {"ecdsa"}});
  ASSERT_TRUE(ecdsa) << ecdsa.error().Message();
  int port = (*ecdsa)->Port();
  // Recording an Ed25519 key narrows what the client offers to ssh-ed25519, and this server has
  // only an ECDSA key.
  ASSERT_TRUE(WriteKnownHost(DaemonKnownHosts(data_.Path()), Addr(port),
                             testing::FakeKey("ssh-ed25519", 'e')));
  Verifier v = NewVerifier();
  EXPECT_EQ(v.KnownKeyTypes(Addr(port)), std::vector<std::string>{"ssh-ed25519"});
  auto conn = Open("/x", KeyAuth(), v, core::Context::Background(), port);
  ASSERT_FALSE(conn);
  auto te = TaskErr(conn.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsupported) << te->message;
  EXPECT_NE(te->message.find("no common algorithm"), std::string::npos) << te->message;
  // The negotiation fails before the server shows a key, so there is no key to accept or refuse
  // and the error must not look like a host-key problem.
  EXPECT_FALSE(core::As<HostKeyError>(conn.error()));
}

TEST_F(SftpSshd, SilentServerTimesOutAndCancellationWins) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  // Assigned after SetUp, and still effective, because the factory and env_ read settings_ through
  // callbacks.
  settings_.network.connect_timeout_sec = 1;
  settings_.network.read_timeout_sec = 1;
  {
    Verifier v = NewVerifier();
    auto conn = Open("/x", KeyAuth(), v, core::Context::Background(), silent.port());
    ASSERT_FALSE(conn);
    auto te = TaskErr(conn.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, core::ErrorKind::kTimeout) << te->message;
    EXPECT_TRUE(te->retryable);
    EXPECT_EQ(factory_->held.load(), 0);
  }

  // The SSH library can miss a shut socket in some states of its handshake and then waits for
  // its own bound, so the bound stays short here; the context's error must win either way.
  settings_.network.connect_timeout_sec = 5;
  settings_.network.read_timeout_sec = 5;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool dialled = false;
  // Called on the connecting thread, so the flag is set under the lock that the waiting test
  // thread holds.
  factory_->on_dial = [&] {
    std::lock_guard lock(mu);
    dialled = true;
    cv.notify_all();
  };
  // A result needs a value or an error from the start. This one is overwritten by the thread and
  // would fail the ErrCanceled check if it were not.
  core::Result<std::unique_ptr<Client>> conn = core::Fail(core::Error::New("not run"));
  // ctx is a structured binding, so it is captured by an explicit copy.
  std::thread t([&, ctx = ctx] {
    Verifier v = NewVerifier();
    conn = Open("/x", KeyAuth(), v, ctx, silent.port());
  });
  {
    std::unique_lock lock(mu);
    // Waiting for the dial makes the cancellation land during the SSH handshake and not before the
    // connect began. The 30 seconds only bound a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return dialled; }));
  }
  cancel();
  // conn belongs to the thread until this join; reading it earlier would be a data race.
  t.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(core::Is(conn.error(), core::ErrCanceled)) << conn.error().Message();
  // A cancellation stays the context's own error and isn't classified as a failure of the task.
  EXPECT_FALSE(TaskErr(conn.error()));
  EXPECT_EQ(factory_->held.load(), 0);
}

}  // namespace
}  // namespace dovrik::sftpdl
