// FTP sessions against a real vsftpd started on loopback for each test suite.
#include "protocol/ftpdl/internal/session.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/classify.h"
#include "core/log.h"
#include "core/settings.h"
#include "netx/factory.h"
#include "platform/file_testing.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/ftpdl/internal/session_testing.h"
#include "protocol/xfer/engine.h"
#include "support/child_process.h"
#include "support/counting_factory.h"
#include "support/generated_content.h"
#include "support/real_servers.h"
#include "support/test_certs.h"

namespace dovrik::ftpdl {
namespace {

// Used both for writing big.bin and for computing the expected bytes, so no test needs a reference
// copy.
constexpr uint64_t kSeed = 42;
// 20971520 bytes. The fixed offsets used below have to stay under it.
constexpr int64_t kBig = 20 * 1048576;

using testsupport::CountingFactory;

// One vsftpd per mode ("plain" with max_per_ip=2, "explicit", "implicit"), started when a test
// first needs it, over one read-only root.
class FtpServers {
 public:
  static FtpServers& Get() {
    if (!instance_) instance_.reset(new FtpServers());
    return *instance_;
  }
  // Stops the servers and removes their files once every test of the program has run.
  static void Release() { instance_.reset(); }
  const std::string& Root() const { return root_.Path(); }
  const std::string& CAFile() const { return certs_.ca_file; }
  // The returned pointer is borrowed and stays valid until Release. A server that failed to start
  // is not remembered, so the next test tries again.
  core::Result<testsupport::Vsftpd*> Server(const std::string& mode) {
    if (auto it = servers_.find(mode); it != servers_.end()) return it->second.get();
    if (auto r = Prepare(); !r) return core::Fail(r.error());
    testsupport::VsftpdOptions o{.root = root_.Path()};
    if (mode == "plain") {
      o.max_per_ip = 2;
    } else {
      // The mode's name is passed on as the TLS option itself, so it has to be one that
      // VsftpdOptions knows.
      o.tls = mode;
      o.cert_file = certs_.cert_file;
      o.key_file = certs_.key_file;
    }
    auto server = testsupport::Vsftpd::Start(o);
    if (!server) return core::Fail(server.error());
    auto* raw = server->get();
    servers_[mode] = std::move(*server);
    return raw;
  }

 private:
  FtpServers() : root_("ftp-root"), certs_dir_("ftp-certs") {}
  core::Result<void> Prepare() {
    // The flag is set only at the very end, so a preparation that failed halfway is repeated from
    // the start.
    if (prepared_) return {};
    ::chmod(root_.Path().c_str(), 0755);
    if (auto w = testsupport::WriteGeneratedFile(root_.Path() + "/big.bin", kSeed, kBig); !w) {
      return w;
    }
    // Files of 1 and 0 bytes are the edge cases of the restart probe: the first is read at its
    // end, the second is not read at all.
    if (auto w = testsupport::WriteGeneratedFile(root_.Path() + "/one.bin", 7, 1); !w) return w;
    if (auto w = testsupport::WriteGeneratedFile(root_.Path() + "/empty.bin", 7, 0); !w) return w;
    // Sets the modes explicitly, so that the files are readable whatever the umask of the test
    // run.
    for (const char* f : {"/big.bin", "/one.bin", "/empty.bin"}) {
      ::chmod((root_.Path() + f).c_str(), 0644);
    }
    ::mkdir((root_.Path() + "/pub").c_str(), 0755);
    ::mkdir((root_.Path() + "/pub/sub dir").c_str(), 0755);
    // The spaces in this name and in "sub dir" check that listing entries keep their full names.
    if (auto w = testsupport::WriteGeneratedFile(root_.Path() + "/pub/a file.txt", 3, 10); !w) {
      return w;
    }
    ::chmod((root_.Path() + "/pub/a file.txt").c_str(), 0644);
    auto certs = testsupport::MakeTestCertificates(certs_dir_.Path());
    if (!certs) return core::Fail(certs.error());
    certs_ = *certs;
    prepared_ = true;
    return {};
  }
  platform::ScopedTempDir root_;
  platform::ScopedTempDir certs_dir_;
  testsupport::TestCertificates certs_;
  bool prepared_ = false;
  // Declared after the temporary directories and so destroyed before them: the servers stop while
  // their root and certificates still exist.
  std::map<std::string, std::unique_ptr<testsupport::Vsftpd>> servers_;
  static std::unique_ptr<FtpServers> instance_;
};

std::unique_ptr<FtpServers> FtpServers::instance_;

class FtpServersRelease final : public ::testing::Environment {
 public:
  void TearDown() override { FtpServers::Release(); }
};

// Registered while the program loads, before any test runs. GoogleTest takes ownership of the
// object, so it is not deleted here.
[[maybe_unused]] const auto* const kFtpServersRelease =
    ::testing::AddGlobalTestEnvironment(new FtpServersRelease);

class FtpSessionBase : public ::testing::Test {
 protected:
  // A failed ASSERT only leaves this function, but as it is called from SetUp, GoogleTest then
  // skips the test body and server_ is not used while null.
  void StartServer(const std::string& mode) {
    auto server = FtpServers::Get().Server(mode);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = *server;
    // The test certificates are known to no system store; without this file each TLS login would
    // fail its certificate check.
    if (mode != "plain") t_.settings.network.custom_ca_file = FtpServers::Get().CAFile();
  }

  core::Result<std::unique_ptr<Session>> Open(const std::string& path,
                                              const core::Context& ctx = core::Context::Background()) {
    return t_.Open(server_->FtpUrl(path), ctx);
  }

  static const std::string& Root() { return FtpServers::Get().Root(); }

  testsupport::Vsftpd* server_ = nullptr;
  FtpTestEnv t_;
  // These references point into t_, so they must stay declared after it.
  core::Settings& settings_ = t_.settings;
  std::shared_ptr<CountingFactory>& factory_ = t_.factory;
  core::Env& env_ = t_.env;
};

// Plain FTP (max_per_ip=2), explicit and implicit TLS; vsftpd refuses TLS data connections that
// do not resume the control connection's session.
class FtpSession : public FtpSessionBase, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override { StartServer(GetParam()); }
};

// The mode becomes the suffix of the test's name, so it may hold only characters that GoogleTest
// allows there.
INSTANTIATE_TEST_SUITE_P(Modes, FtpSession, ::testing::Values("plain", "explicit", "implicit"),
                         [](const auto& info) { return info.param; });

class FtpPlainSession : public FtpSessionBase {
 protected:
  void SetUp() override { StartServer("plain"); }
};

// Runs in explicit mode only, for checks about certificates and the session cache.
class FtpSessionTLS : public FtpSessionBase {
 protected:
  void SetUp() override { StartServer("explicit"); }
};

// Opens a new session for each path, since a directory found through CWD leaves its session unfit
// for reading.
TEST_P(FtpSession, StatAndRestartProbe) {
  struct Case {
    const char* path;
    int64_t size;
    bool is_dir;
    bool resumable;
  };
  for (const Case& c : {
           // For this file the probe asks for 2 bytes at offset 20971519 and must get just 1. The
           // two directory rows expect size -1 and no restarts, whether the target already says it
           // is a directory or Stat has to find out.
           Case{"/big.bin", kBig, false, true},
           Case{"/one.bin", 1, false, true},
           Case{"/empty.bin", 0, false, true},
           Case{"/pub/", -1, true, false},
           Case{"/pub", -1, true, false},
       }) {
    SCOPED_TRACE(c.path);
    auto s = Open(c.path);
    ASSERT_TRUE(s) << s.error().Message();
    auto rf = (*s)->Stat(core::Context::Background());
    ASSERT_TRUE(rf) << rf.error().Message();
    EXPECT_EQ(rf->size, c.size);
    EXPECT_EQ(rf->is_dir, c.is_dir);
    EXPECT_EQ(rf->resumable, c.resumable);
    if (!c.is_dir) {
      struct stat st {};
      ::stat((Root() + c.path).c_str(), &st);
      // Both sides are in whole seconds since the epoch; a server that reported local time would
      // fail here outside UTC.
      EXPECT_EQ(rf->mtime, core::Time(std::chrono::seconds(st.st_mtime)));
    }
    (*s)->Close();
    // Close has to give the slot back before it returns, not merely when the session is destroyed.
    EXPECT_EQ(factory_->held.load(), 0);
  }
  // Opening succeeds, because Connect only logs in and does not look at the path. The missing file
  // shows up in Stat, after SIZE and CWD have both been refused.
  auto s = Open("/missing.bin");
  ASSERT_TRUE(s);
  auto missing = (*s)->Stat(core::Context::Background());
  ASSERT_FALSE(missing);
  auto te = core::As<core::TaskError>(missing.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kNotFound);
  EXPECT_EQ(te->code, 550);
  EXPECT_EQ(te->op, "probe");
}

TEST_P(FtpSession, StreamsFromAnyOffset) {
  // Offset 0 is the plain download. 7777777 falls on no block boundary and leaves 13193743 bytes
  // to read.
  for (int64_t offset : {int64_t{0}, int64_t{7777777}}) {
    SCOPED_TRACE(offset);
    auto s = Open("/big.bin");
    ASSERT_TRUE(s) << s.error().Message();
    auto conn = Session::AsConn(std::move(*s), "big.bin");
    auto stream = conn->Open(core::Context::Background(), offset);
    ASSERT_TRUE(stream) << stream.error().Message();
    auto [got, end] = ReadToEnd(**stream);
    // The end of file is reported only after the server has confirmed the transfer, so this checks
    // the closing reply as well as the data.
    ASSERT_TRUE(core::Is(end, core::ErrEOF)) << end.Message();
    std::vector<char> buf(1 << 16);
    EXPECT_TRUE((*stream)->Close());
    EXPECT_EQ(static_cast<int64_t>(got.size()), kBig - offset);
    EXPECT_EQ(testsupport::SHA256Hex(got), testsupport::GeneratedSHA256(kSeed, offset, kBig - offset));
    // A stream closed before its end leaves the session usable for the next one.
    auto cut = conn->Open(core::Context::Background(), 0);
    ASSERT_TRUE(cut) << cut.error().Message();
    // Takes at most 65536 of the 20971520 bytes, so the close below has to cut the transfer and
    // get the control connection back in step.
    ASSERT_TRUE((*cut)->Read(buf));
    EXPECT_TRUE((*cut)->Close());
    // Proves that the step before worked: a stale reply left on the control connection would be
    // taken for the answer to this retrieval.
    auto again = conn->Open(core::Context::Background(), kBig - 10);
    ASSERT_TRUE(again) << again.error().Message();
    auto tail = (*again)->Read(buf);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, 10u);
    EXPECT_TRUE((*again)->Close());
    (void)conn->Close();
  }
  EXPECT_EQ(factory_->held.load(), 0);
}

TEST_F(FtpPlainSession, ParallelTransferWithinTheServersLoginLimit) {
  // max_per_ip=2: the engine asks for four connections and keeps the two the server allows.
  platform::ScopedTempDir temp("ftp-xfer");
  auto first = Open("/big.bin");
  ASSERT_TRUE(first) << first.error().Message();
  auto rf = (*first)->Stat(core::Context::Background());
  ASSERT_TRUE(rf) << rf.error().Message();
  auto report = std::make_shared<core::NullReporter>();
  xfer::Params p;
  p.job.env = env_;
  p.job.report = report;
  p.job.temp_dir = temp.Path();
  p.proto = "ftp";
  // Read before first is moved into p.first further down; afterwards the pointer is empty.
  p.resource = (*first)->target().Resource();
  p.host = "127.0.0.1";
  p.file_name = "big.bin";
  p.remote = {.size = rf->size, .mod_time = rf->mtime, .resumable = rf->resumable};
  // May capture this because Run blocks until the transfer is over. Each call logs in anew, and
  // with the first session still connected the server has room for one more.
  p.dial = [this](const core::Context& ctx) -> core::Result<std::unique_ptr<xfer::Conn>> {
    auto s = Open("/big.bin", ctx);
    if (!s) return core::Fail(s.error());
    return Session::AsConn(std::move(*s), "big.bin");
  };
  // Hands over the session that was used for Stat, so its login is not wasted against the limit of
  // two. The path is the one that answered.
  p.first = Session::AsConn(std::move(*first), rf->path);
  p.connections = 4;
  auto res = xfer::Run(core::Context::Background(), std::move(p));
  ASSERT_TRUE(res) << res.error().Message();
  // Hashes the whole file, so a piece written at the wrong offset or missing after a refused login
  // would show.
  auto hash = testsupport::FileSHA256(temp.Path() + "/big.bin");
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, testsupport::GeneratedSHA256(kSeed, 0, kBig));
  EXPECT_EQ(factory_->held.load(), 0);
}

// Cancels before the call, so Connect returns at its first check, with no slot taken and no dial
// made. The error has to be the cancellation itself and not a connect failure.
TEST_F(FtpPlainSession, CancelledLoginReturnsTheCancellation) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto s = Open("/big.bin", ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), core::ErrCanceled));
  EXPECT_EQ(factory_->held.load(), 0);
}

TEST_P(FtpSession, ListsADirectory) {
  // vsftpd run as the launching user does not change its root: paths stay relative.
  auto s = Open("/pub/");
  ASSERT_TRUE(s) << s.error().Message();
  // Repeats the listing on one session to show that a finished one leaves the connection usable:
  // "pub" first, then the login directory.
  auto listing = (*s)->List(core::Context::Background(), "pub");
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_FALSE(listing->truncated);
  std::map<std::string, ListEntry> by_name;
  for (const auto& e : listing->entries) by_name[e.name] = e;
  // Just the file and the folder: entries for the directory itself or its parent would raise the
  // count.
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["a file.txt"].type, EntryType::kFile);
  EXPECT_EQ(by_name["a file.txt"].size, 10);
  EXPECT_NE(by_name["a file.txt"].time, core::Time{});
  EXPECT_EQ(by_name["sub dir"].type, EntryType::kDir);
  auto root = (*s)->List(core::Context::Background(), "");
  ASSERT_TRUE(root) << root.error().Message();
  // big.bin, one.bin, empty.bin and pub.
  EXPECT_EQ(root->entries.size(), 4u);
  // A listing cut by its byte budget is returned as far as it came, and the session is given up.
  auto cut = (*s)->List(core::Context::Background(), "pub", 40);
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_TRUE(cut->truncated);
  EXPECT_TRUE((*s)->Aborted());
  (*s)->Close();
  EXPECT_EQ(factory_->held.load(), 0);
}

// Two sessions to the same server share one cache key, so the second one's entry replaces the
// first and the size stays 1.
TEST_F(FtpSessionTLS, ControlSessionsGoToTheCache) {
  for (int i = 0; i < 2; ++i) {
    auto s = Open("/one.bin");
    ASSERT_TRUE(s) << s.error().Message();
    auto rf = (*s)->Stat(core::Context::Background());
    ASSERT_TRUE(rf) << rf.error().Message();
    (*s)->Close();
  }
  EXPECT_EQ(t_.tls.sessions->Size(), 1u);
}

TEST_F(FtpSessionTLS, RefusesUntrustedServersAndBadCAFiles) {
  platform::ScopedTempDir dir("ftp-ca");
  std::ofstream(dir.Path() + "/empty.pem") << "no certificate here\n";
  struct Case {
    std::string ca_file;
    std::string message;  // empty: a failed certificate check
  };
  // The empty path removes the CA file set by StartServer, so the failure comes from the
  // handshake, after the slot was taken. The two bad files fail while the TLS configuration is
  // built, before any slot is asked for.
  for (const Case& c : {Case{"", ""}, Case{dir.Path() + "/missing.pem", "cannot read the custom CA file"},
                        Case{dir.Path() + "/empty.pem", "the custom CA file contains no certificate"}}) {
    SCOPED_TRACE(c.ca_file);
    settings_.network.custom_ca_file = c.ca_file;
    auto s = Open("/one.bin");
    ASSERT_FALSE(s);
    auto te = core::As<core::TaskError>(s.error());
    ASSERT_TRUE(te) << s.error().Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kTLS);
    EXPECT_EQ(te->op, "connect");
    if (!c.message.empty()) {
      EXPECT_EQ(te->message, c.message);
    }
    // Holds for both kinds of failure, those that never took a slot and the one that had to give
    // it back.
    EXPECT_EQ(factory_->held.load(), 0);
  }
}

TEST_P(FtpSession, ThroughProxiesEveryConnectionUsesTheProxy) {
  struct Proxy {
    const char* scheme;
    const char* marker;  // what the proxy logs for each connection it makes, before the address
  };
  for (const Proxy& p : {Proxy{"socks5", "connected to "}, Proxy{"http", "CONNECT "}}) {
    SCOPED_TRACE(p.scheme);
    platform::ScopedTempDir dir("ftp-proxy");
    const std::string log_file = dir.Path() + "/proxy.log";
    const int port = testsupport::FreeLoopbackPort();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (std::string_view(p.scheme) == "http") {
      // tinyproxy tunnels CONNECT to any port when no ConnectPort is named.
      std::ofstream(dir.Path() + "/tinyproxy.conf")
          << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
          << "LogLevel Connect\nLogFile \"" << log_file << "\"\n";
      // Runs in the foreground, so that ChildProcess keeps hold of the proxy itself and can stop
      // it.
      argv = {"tinyproxy", "-d", "-c", dir.Path() + "/tinyproxy.conf"};
    }
    auto proxy = testsupport::ChildProcess::Start({.argv = argv, .stdout_file = dir.Path() + "/out.log"});
    ASSERT_TRUE(proxy) << proxy.error().Message();
    // Without the wait the first dial could come before the proxy listens and be refused.
    ASSERT_TRUE(testsupport::WaitListening(*proxy, "127.0.0.1", port, std::chrono::seconds(10)));
    settings_.network.proxy.mode = "manual";
    settings_.network.proxy.url = std::string(p.scheme) + "://127.0.0.1:" + std::to_string(port);
    auto s = Open("/big.bin");
    ASSERT_TRUE(s) << s.error().Message();
    auto rf = (*s)->Stat(core::Context::Background());
    ASSERT_TRUE(rf) << rf.error().Message();
    EXPECT_TRUE(rf->resumable);
    auto conn = Session::AsConn(std::move(*s), "big.bin");
    // Only the last 1000 bytes, enough to make the stream open a data connection of its own.
    auto stream = conn->Open(core::Context::Background(), kBig - 1000);
    ASSERT_TRUE(stream) << stream.error().Message();
    auto [got, end] = ReadToEnd(**stream);
    EXPECT_TRUE(core::Is(end, core::ErrEOF)) << end.Message();
    EXPECT_EQ(got, testsupport::GeneratedBytes(kSeed, kBig - 1000, 1000));
    EXPECT_TRUE((*stream)->Close());
    (void)conn->Close();
    EXPECT_EQ(factory_->held.load(), 0);
    // One control connection, and the data connections of the restart probe and of the stream.
    std::string log = platform::testing::ReadFileText(
        std::string_view(p.scheme) == "http" ? log_file : dir.Path() + "/out.log");
    const std::string marker = std::string(p.marker) + "127.0.0.1:";
    const std::string control = std::to_string(server_->Port());
    size_t connections = 0, controls = 0;
    // Counts the lines of the log that name a connection to loopback. Searching on from at + 1
    // moves past each match, so the loop ends.
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      ++connections;
      size_t port_at = at + marker.size();
      // The digit check keeps a data port from passing as the control port: with control port
      // 2121, a connection to 21213 starts with the same four digits. A match at the very end of
      // the log reads the string's terminating null, which is no digit.
      if (log.compare(port_at, control.size(), control) == 0 &&
          !std::isdigit(static_cast<unsigned char>(log[port_at + control.size()]))) {
        ++controls;
      }
    }
    EXPECT_EQ(controls, 1u) << log;
    // The size of big.bin is known, so the restart probe needs a single read: one control
    // connection plus two for data. A data connection that went around the proxy would leave the
    // count at 2 or less.
    EXPECT_EQ(connections, 3u) << log;
    proxy->Stop();
  }
}

}  // namespace
}  // namespace dovrik::ftpdl
