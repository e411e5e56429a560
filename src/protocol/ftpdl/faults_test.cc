// FTP sessions against servers that misbehave on purpose (tests/support/ftp_test_server.py),
// password logins, explicit TLS from another server, and a SOCKS5 proxy for every connection.
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/classify.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/ftpdl/internal/session.h"
#include "protocol/ftpdl/internal/session_testing.h"
#include "protocol/xfer/retry.h"
#include "support/child_process.h"
#include "support/generated_content.h"
#include "support/real_servers.h"
#include "support/test_certs.h"
#include "support/wait.h"

namespace dovrik::ftpdl {
namespace {

constexpr int64_t kMid = 20000;  // above the 8,192 bytes of the unknown-size probe

// These tests drive a Session directly and not through Downloader, so they see the error of a
// single attempt with its kind, code and operation.
class FtpFaults : public ::testing::Test {
 protected:
  // Each file has its own seed and size, so the bytes a test reads tell which file they came from.
  // The pub directory holds one file of 3 bytes and one subdirectory, which the listing test
  // counts.
  void SetUp() override {
    ::chmod(root_.Path().c_str(), 0755);
    ASSERT_TRUE(testsupport::WriteGeneratedFile(root_.Path() + "/ten.bin", 5, 10));
    ASSERT_TRUE(testsupport::WriteGeneratedFile(root_.Path() + "/mid.bin", 6, kMid));
    ::mkdir((root_.Path() + "/pub").c_str(), 0755);
    ::mkdir((root_.Path() + "/pub/d").c_str(), 0755);
    ASSERT_TRUE(testsupport::WriteGeneratedFile(root_.Path() + "/pub/a.txt", 7, 3));
  }

  // May be called again within a test; the new server is already up when the assignment to server_
  // destroys the previous one. With tls set, the CA file goes into the settings here, so Start has
  // to come before Open.
  void Start(std::vector<std::string> faults, bool tls = false) {
    testsupport::FtpScriptOptions o{.root = root_.Path(), .user = "alice", .password = "secret",
                                    .faults = std::move(faults)};
    if (tls) {
      auto certs = testsupport::MakeTestCertificates(certs_.Path());
      ASSERT_TRUE(certs) << certs.error().Message();
      o.cert_file = certs->cert_file;
      o.key_file = certs->key_file;
      t_.settings.network.custom_ca_file = certs->ca_file;
    }
    auto server = testsupport::FtpScript::Start(o);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  // An empty userinfo gives a link without credentials.
  core::Result<std::unique_ptr<Session>> Open(const std::string& path,
                                              const core::Context& ctx = core::Context::Background(),
                                              std::string_view userinfo = "") {
    return t_.Open(server_->FtpUrl(path, userinfo), ctx);
  }

  // Opens a session for this one question and closes it before returning, on success and on
  // failure, so that a test can check for held connections right after.
  core::Result<RemoteFile> Stat(const std::string& path) {
    auto s = Open(path);
    if (!s) return core::Fail(s.error());
    auto rf = (*s)->Stat(core::Context::Background());
    (*s)->Close();
    return rf;
  }

  platform::ScopedTempDir root_{"ftp-faults"};
  platform::ScopedTempDir certs_{"ftp-faults-certs"};
  std::unique_ptr<testsupport::FtpScript> server_;
  FtpTestEnv t_;
};

// Returns null after recording the failure, which is why callers assert the pointer before they
// use it.
std::shared_ptr<const core::TaskError> TaskErrorOf(const core::Error& err) {
  auto te = core::As<core::TaskError>(err);
  EXPECT_TRUE(te) << err.Message();
  return te;
}

TEST_F(FtpFaults, RestartSupportDecidesResumable) {
  struct Case {
    std::vector<std::string> faults;
    const char* path;
    int64_t size;
    bool resumable;
  };
  // A REST that is refused and one that is accepted but without effect have to give the same
  // answer, so the server's reply to REST alone is not enough to call a file resumable.
  for (const Case& c : {
           Case{{}, "/ten.bin", 10, true},
           Case{{"rest-ignored"}, "/ten.bin", 10, false},
           Case{{"rest-502"}, "/ten.bin", 10, false},
           // Without SIZE the two reads at 0 and 4096 decide.
           Case{{"size-500"}, "/mid.bin", -1, true},
           Case{{"size-500", "rest-ignored"}, "/mid.bin", -1, false},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.faults));
    Start(c.faults);
    auto rf = Stat(c.path);
    ASSERT_TRUE(rf) << rf.error().Message();
    EXPECT_EQ(rf->size, c.size);
    EXPECT_FALSE(rf->is_dir);
    EXPECT_EQ(rf->resumable, c.resumable);
    EXPECT_EQ(t_.factory->held.load(), 0);
  }
}

// A time with a fraction is longer than the 14 digits Client::ModTime accepts. That error must
// cost only the time: Stat still succeeds and gives the size.
TEST_F(FtpFaults, ModificationTimeWithAFractionStaysUnknown) {
  Start({"mdtm-fraction"});
  auto rf = Stat("/ten.bin");
  ASSERT_TRUE(rf) << rf.error().Message();
  EXPECT_EQ(rf->mtime, core::Time{});
  EXPECT_EQ(rf->size, 10);
}

// The server sends all the data and then answers 451 where a success code belongs. The bytes must
// still be delivered, but the stream has to end in that error and not in a normal end of file, or
// a failed transfer would pass for a complete one.
TEST_F(FtpFaults, ErrorAfterTheWholeFileIsRetryable) {
  Start({"final-451"});
  auto s = Open("/mid.bin");
  ASSERT_TRUE(s) << s.error().Message();
  auto conn = Session::AsConn(std::move(*s), "mid.bin");
  auto stream = conn->Open(core::Context::Background(), 0);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto [got, end] = ReadToEnd(**stream);
  EXPECT_EQ(got, testsupport::GeneratedBytes(6, 0, kMid));
  auto te = TaskErrorOf(end);
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kServerError);
  EXPECT_EQ(te->code, 451);
  EXPECT_TRUE(te->retryable);
  EXPECT_EQ(te->op, "read");
  // The stream keeps its outcome, and its close brings the control channel back in step.
  EXPECT_FALSE((*stream)->Read(std::span<char>()));
  EXPECT_TRUE((*stream)->Close());
  // Reads the last five bytes, from offset 19,995, over the same session. The right bytes and a
  // normal end show that no reply of the failed transfer was left behind to be taken for the
  // answer to a later command.
  auto tail = conn->Open(core::Context::Background(), kMid - 5);
  ASSERT_TRUE(tail) << tail.error().Message();
  auto [rest, rest_end] = ReadToEnd(**tail);
  EXPECT_EQ(rest, testsupport::GeneratedBytes(6, kMid - 5, 5));
  EXPECT_TRUE(core::Is(rest_end, core::ErrEOF)) << rest_end.Message();
  EXPECT_TRUE((*tail)->Close());
  (void)conn->Close();
  EXPECT_EQ(t_.factory->held.load(), 0);
}

TEST_F(FtpFaults, ForeignPassiveAddressStillConnectsToTheLinksHost) {
  Start({"pasv-foreign"});
  std::mutex mu;
  std::vector<std::string> dialled;
  // Notes each address and passes the call on to the factory, so the connections are real ones.
  // The lock allows for calls from more than one thread.
  auto dial = [&](const core::Context& ctx, std::string_view network, std::string_view addr) {
    {
      std::lock_guard lock(mu);
      dialled.emplace_back(addr);
    }
    return t_.factory->DialContext(ctx, network, addr);
  };
  auto s = t_.Open(server_->FtpUrl("/ten.bin"), core::Context::Background(), dial);
  ASSERT_TRUE(s) << s.error().Message();
  auto rf = (*s)->Stat(core::Context::Background());
  ASSERT_TRUE(rf) << rf.error().Message();
  EXPECT_TRUE(rf->resumable);
  (*s)->Close();
  std::lock_guard lock(mu);
  // The control connection and at least one data connection. With the control connection alone,
  // the loop below would say nothing about the passive address.
  ASSERT_GE(dialled.size(), 2u);
  for (const auto& addr : dialled) EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
}

TEST_F(FtpFaults, LongReplyIsCutInTheError) {
  Start({"long-reply"});
  auto rf = Stat("/ten.bin");
  ASSERT_FALSE(rf);
  auto te = TaskErrorOf(rf.error());
  ASSERT_TRUE(te);
  // The server's text is 300 characters long, and the error keeps 200 of them between "550 " and
  // the dots, 207 in all. Only the text is cut: the kind still follows from the code.
  std::string text;
  for (int i = 0; i < 30; ++i) text += "abcdefghij";
  EXPECT_EQ(te->message, "550 " + text.substr(0, 200) + "...");
  EXPECT_EQ(te->kind, core::ErrorKind::kNotFound);
}

TEST_F(FtpFaults, Logins) {
  Start({});
  struct Case {
    const char* userinfo;
    core::ErrorKind kind;  // kNone: the login succeeds
  };
  // The empty case logs in without credentials from the link, and the server accepts that too.
  for (const Case& c : {Case{"alice:secret", core::ErrorKind::kNone},
                        Case{"alice:wrong", core::ErrorKind::kAuthRequired},
                        Case{"", core::ErrorKind::kNone}}) {
    SCOPED_TRACE(c.userinfo);
    auto s = Open("/ten.bin", core::Context::Background(), c.userinfo);
    if (c.kind == core::ErrorKind::kNone) {
      ASSERT_TRUE(s) << s.error().Message();
      auto rf = (*s)->Stat(core::Context::Background());
      ASSERT_TRUE(rf) << rf.error().Message();
      EXPECT_EQ(rf->size, 10);
      continue;
    }
    ASSERT_FALSE(s);
    auto te = TaskErrorOf(s.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, c.kind);
    EXPECT_EQ(te->code, 530);
    EXPECT_FALSE(te->retryable);
    // A wrong password and a full server are both refused at login. Only the second may count as a
    // connection limit, since trying again or using fewer sessions does not help a wrong password.
    EXPECT_FALSE(core::Is(s.error(), xfer::ErrConnLimit));
  }
  EXPECT_EQ(t_.factory->held.load(), 0);
}

// The error has to carry two marks: it is retryable, for a first session that should try again,
// and it matches ErrConnLimit, by which a refusal for lack of room can be told from other login
// errors.
TEST_F(FtpFaults, TooManyUsersIsAConnectionLimit) {
  Start({"too-many"});
  auto s = Open("/ten.bin", core::Context::Background(), "alice:secret");
  ASSERT_FALSE(s);
  auto te = TaskErrorOf(s.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kRateLimited);
  EXPECT_TRUE(te->retryable);
  EXPECT_EQ(te->op, "connect");
  EXPECT_TRUE(core::Is(s.error(), xfer::ErrConnLimit));
  EXPECT_EQ(t_.factory->held.load(), 0);
}

TEST_F(FtpFaults, CancellingTheLoginReturnsTheCancellation) {
  Start({"stall-login"});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancels only once the server has seen PASS, so the call is interrupted while it waits for the
  // login reply and not before it has connected. The thread is joined at the end of the test,
  // before the variables it refers to go away.
  std::jthread canceller([&, cancel = cancel] {
    testsupport::WaitUntil([&] { return server_->Saw("pass"); });
    cancel();
  });
  auto s = Open("/ten.bin", ctx, "alice:secret");
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), core::ErrCanceled)) << s.error().Message();
  EXPECT_TRUE(server_->Saw("pass"));
  EXPECT_EQ(t_.factory->held.load(), 0);
}

TEST_F(FtpFaults, StalledRetrievalEndsAtTheDataDeadline) {
  Start({"stall-retr"});
  // Set before the session is opened. One second keeps the test short, as the server never sends
  // the data and the deadline has to run out.
  t_.settings.network.read_timeout_sec = 1;
  auto rf = Stat("/ten.bin");
  ASSERT_FALSE(rf);
  auto te = TaskErrorOf(rf.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kTimeout) << te->message;
  EXPECT_TRUE(te->retryable);
  EXPECT_EQ(t_.factory->held.load(), 0);
}

TEST_F(FtpFaults, ListingsAndMissingDirectories) {
  // The same directory is read once through LIST and once through MLSD, and both have to give the
  // same names, types and sizes.
  for (const std::vector<std::string>& faults : {std::vector<std::string>{},
                                                 std::vector<std::string>{"feat-mlsd"}}) {
    SCOPED_TRACE(::testing::PrintToString(faults));
    Start(faults);
    auto s = Open("/pub/");
    ASSERT_TRUE(s) << s.error().Message();
    auto listing = (*s)->List(core::Context::Background(), "/pub");
    ASSERT_TRUE(listing) << listing.error().Message();
    std::map<std::string, ListEntry> by_name;
    for (const auto& e : listing->entries) by_name[e.name] = e;
    ASSERT_EQ(by_name.size(), 2u);
    EXPECT_EQ(by_name["a.txt"].type, EntryType::kFile);
    EXPECT_EQ(by_name["a.txt"].size, 3);
    EXPECT_NE(by_name["a.txt"].time, core::Time{});
    EXPECT_EQ(by_name["d"].type, EntryType::kDir);
    // Asked on the same session as the listing above, so it also shows that the final reply of the
    // first transfer was read.
    auto missing = (*s)->List(core::Context::Background(), "nowhere");
    ASSERT_FALSE(missing);
    auto te = TaskErrorOf(missing.error());
    ASSERT_TRUE(te);
    // pyftpdlib refuses LIST with 550 and MLSD with 501.
    EXPECT_EQ(te->kind, faults.empty() ? core::ErrorKind::kNotFound : core::ErrorKind::kServerError)
        << te->message;
    EXPECT_FALSE(te->retryable);
    EXPECT_EQ(te->op, "probe");
    (*s)->Close();
  }
}

// Covers the upgrade on the control channel, the password login and the protected data connections
// together.
TEST_F(FtpFaults, ExplicitTLSWithAPasswordLogin) {
  Start({}, true);
  auto s = Open("/mid.bin?tls=explicit", core::Context::Background(), "alice:secret");
  ASSERT_TRUE(s) << s.error().Message();
  auto rf = (*s)->Stat(core::Context::Background());
  ASSERT_TRUE(rf) << rf.error().Message();
  EXPECT_EQ(rf->size, kMid);
  EXPECT_TRUE(rf->resumable);
  auto conn = Session::AsConn(std::move(*s), "mid.bin");
  // The offset checks that a restart also works under TLS: 20,000 - 1,234 leaves 18,766 bytes to
  // come.
  auto stream = conn->Open(core::Context::Background(), 1234);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto [got, end] = ReadToEnd(**stream);
  EXPECT_TRUE(core::Is(end, core::ErrEOF)) << end.Message();
  EXPECT_EQ(got, testsupport::GeneratedBytes(6, 1234, kMid - 1234));
  EXPECT_TRUE((*stream)->Close());
  (void)conn->Close();
}

}  // namespace
}  // namespace dovrik::ftpdl
