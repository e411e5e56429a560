// How SSH and SFTP failures become task errors: a scripted paramiko server acts out each refusal.
#include <gtest/gtest.h>

#include "core/classify.h"
#include "core/log.h"
#include "core/settings.h"
#include "netx/factory.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/sftpdl/client.h"
#include "protocol/sftpdl/sftp_testing.h"
#include "protocol/xfer/retry.h"
#include "support/child_process.h"
#include "support/counting_factory.h"

namespace dovrik::sftpdl {
namespace {

// Each case starts its own server and walks connect, stat and open until the first refusal. The
// error and the name of the step are kept, and one block at the end checks them for all steps
// alike.
TEST(Classify, ScriptedServerRefusals) {
  platform::ScopedTempDir dir("dovrik-sftp-classify");
  // One key file serves both sides: the server presents it and the verifier is given its
  // fingerprint.
  std::string key_path = dir.Path("host");
  auto host_key = testing::NewHostKey(key_path);
  ASSERT_TRUE(host_key) << host_key.error().Message();

  core::Settings settings = core::DefaultSettings("");
  // Together with NoSystemProxy below, this keeps the machine's own proxy settings out of the
  // connection to 127.0.0.1.
  settings.network.proxy.mode = "none";
  // A case that goes wrong fails within seconds instead of the default minutes.
  settings.network.connect_timeout_sec = 5;
  // Client::Connect arms one deadline of connect plus read timeout for handshake and login, so 5 +
  // 5 = 10 seconds here; each later request gets 5.
  settings.network.read_timeout_sec = 5;
  auto factory = std::make_shared<testsupport::CountingFactory>(netx::NewFactory(
      {.settings = [&] { return std::make_shared<const core::Settings>(settings); },
       .version = "test",
       .load_system_proxy = netx::NoSystemProxy}));
  // The lambdas here and in the factory hold settings by reference and copy it at each call, so
  // settings must outlive both.
  core::Env env{.http = factory,
                .settings = [&] { return std::make_shared<const core::Settings>(settings); }};

  // The step at which a case is refused. It picks the path asked for and the op expected in the
  // error; a refused open is reported as "read", because XConn::Open classifies it so.
  enum class Step { kConnect, kStat, kOpen };
  struct Case {
    const char* mode;
    std::string password = "secret";
    Step fails_at = Step::kConnect;
    core::ErrorKind kind = core::ErrorKind::kNone;  // none: every step passes
    std::string message;                           // empty: not checked
    bool retryable = false;
    bool conn_limit = false;
  };
  for (const Case& c : {
           // A server that never stops asking gets three rounds of answers, then Client::Login
           // turns the pending state into a denial, hence the same message as for a wrong
           // password. The two rate-limited cases must also carry ErrConnLimit. The stat case uses
           // the ordinary server: only its path is missing. The failed open falls into the default
           // branch for status codes, which is not retried.
           Case{.mode = "password"},
           Case{.mode = "kbdint"},
           Case{.mode = "password", .password = "wrong", .kind = core::ErrorKind::kAuthRequired,
                .message = "SSH authentication failed"},
           Case{.mode = "kbdint-endless", .kind = core::ErrorKind::kAuthRequired,
                .message = "SSH authentication failed"},
           Case{.mode = "toomany", .kind = core::ErrorKind::kRateLimited, .retryable = true,
                .conn_limit = true},
           Case{.mode = "refuse", .kind = core::ErrorKind::kRateLimited, .retryable = true,
                .conn_limit = true},
           Case{.mode = "nosubsystem", .kind = core::ErrorKind::kUnsupported,
                .message = "the server does not provide the SFTP subsystem"},
           Case{.mode = "password", .fails_at = Step::kStat, .kind = core::ErrorKind::kNotFound,
                .message = "no such file or directory on the server"},
           Case{.mode = "open-failure", .fails_at = Step::kOpen,
                .kind = core::ErrorKind::kServerError},
           Case{.mode = "open-unsupported", .fails_at = Step::kOpen,
                .kind = core::ErrorKind::kUnsupported},
       }) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.password);
    auto server = testing::ScriptedServer::Start(c.mode, key_path);
    ASSERT_TRUE(server) << server.error().Message();
    // The "/~/" form is relative to the login's home, which Client::Resolve asks the server for;
    // f.bin therefore comes back as /home/alice/f.bin.
    const char* path = c.fails_at == Step::kStat ? "/~/missing" : "/~/f.bin";
    auto t = ParseTarget(fmt::format("sftp://alice@127.0.0.1:{}{}", server->port(), path));
    ASSERT_TRUE(t);
    // Built by hand, without ResolveAuth. Without has_pw, Login would skip both the password and
    // the keyboard-interactive method.
    AuthInfo auth{.user = "alice", .password = c.password, .has_pw = true, .source = "password"};
    // The fingerprint matches the server's key, so the host-key check passes and any refusal is
    // the scripted one.
    Verifier verifier("", {}, Fingerprint(*host_key));

    core::Error err;
    std::string op;
    auto client = Client::Connect(core::Context::Background(), env, *t, auth, verifier);
    if (!client) {
      err = client.error();
      op = "connect";
    } else if (auto rf = (*client)->Stat(core::Context::Background()); !rf) {
      err = rf.error();
      op = "probe";
    } else {
      EXPECT_EQ(rf->path, "/home/alice/f.bin");
      EXPECT_EQ(rf->size, 5);
      EXPECT_EQ(rf->mtime, core::Time(std::chrono::seconds(1700000000)));
      // Ownership moves to x: client still counts as a success but now holds a null pointer.
      // Leaving this block destroys s before x, which matters as the stream keeps a plain pointer
      // to its connection, and x then closes the session.
      auto x = Client::AsConn(std::move(*client), rf->path);
      // The remote file is opened here, not in AsConn, so the open refusals show up at this call.
      auto s = x->Open(core::Context::Background(), 1);
      if (!s) {
        err = s.error();
        op = "read";
      } else {
        std::vector<char> buf(16);
        // With room for 16 bytes, less than kReadChunk, the answer goes through the stream's own
        // chunk. Starting at offset 1 of a 5-byte file, 4 bytes arrive.
        auto n = (*s)->Read(buf);
        ASSERT_TRUE(n) << n.error().Message();
        EXPECT_EQ(std::string(buf.data(), *n), "ello");
      }
    }
    if (c.kind == core::ErrorKind::kNone) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(op, c.fails_at == Step::kConnect ? "connect"
                  : c.fails_at == Step::kStat  ? "probe"
                                               : "read");
    auto te = core::As<core::TaskError>(err);
    ASSERT_TRUE(te) << err.Message();
    EXPECT_EQ(te->kind, c.kind) << te->message;
    EXPECT_EQ(te->op, op);
    EXPECT_EQ(te->host, "127.0.0.1");
    if (!c.message.empty()) {
      EXPECT_EQ(te->message, c.message);
    }
    EXPECT_EQ(te->retryable, c.retryable) << te->message;
    // Classify joins ErrConnLimit into the cause, so it is found in the error's chain and not in
    // the kind.
    EXPECT_EQ(core::Is(err, xfer::ErrConnLimit), c.conn_limit) << te->message;
    // Closes only after a refused stat. After a failed connect there is no client, and after an
    // open the pointer was moved away.
    if (client && *client) (*client)->Close();
    // The connection slot must be back whichever step failed: Connect closes its client on
    // failure, x closes with its block, and the stat case was closed just above.
    EXPECT_EQ(factory->held.load(), 0);
  }
}

// Reads run over requests and answers of our own on the channel: answers out of order, cut short,
// refused or longer than asked for.
TEST(Classify, ScriptedServerReads) {
  platform::ScopedTempDir dir("dovrik-sftp-reads");
  std::string key_path = dir.Path("host");
  auto host_key = testing::NewHostKey(key_path);
  ASSERT_TRUE(host_key) << host_key.error().Message();
  testing::SftpTestEnv t;
  t.settings.network.connect_timeout_sec = 5;
  t.settings.network.read_timeout_sec = 5;
  // No multiple of the 64 KiB chunk: 15 whole chunks make 983040 bytes and 16963 remain, so a read
  // from the start ends in a short answer. The window of 64 requests reaches past the end, so
  // refusals for the end of the file are drained too.
  constexpr int64_t kBig = 1000003;
  // Byte i is i % 251. As 65536 % 251 is 25, a chunk put in its neighbour's place does not match.
  auto expected = [](int64_t from) {
    std::string out;
    for (int64_t i = from; i < kBig; ++i) out += static_cast<char>(i % 251);
    return out;
  };

  struct Case {
    const char* mode;
    core::ErrorKind kind = core::ErrorKind::kNone;  // none: the whole file arrives
    bool retryable = false;
    std::string message;  // empty: not checked
    int64_t max_received = 0;  // 0: not checked
  };
  for (const Case& c : {
           // Answers out of order must wait in the stream's early_ map until their request is the
           // oldest. A refused read is final, while an answer with more data than was asked for
           // breaks the protocol and may be retried on a new connection.
           Case{.mode = "reorder"},
           // Once cut, reads ask for what the server gives: one window is drained, not one per
           // answer (that would be about 64 MB).
           Case{.mode = "short", .max_received = 8 << 20},
           Case{.mode = "read-failure", .kind = core::ErrorKind::kServerError},
           Case{.mode = "read-oversized", .kind = core::ErrorKind::kNetwork, .retryable = true,
                .message = "sftp: malformed answer: data length"},
       }) {
    SCOPED_TRACE(c.mode);
    auto server = testing::ScriptedServer::Start(c.mode, key_path);
    ASSERT_TRUE(server) << server.error().Message();
    auto target = ParseTarget(fmt::format("sftp://alice@127.0.0.1:{}/f.bin", server->port()));
    ASSERT_TRUE(target);
    AuthInfo auth{.user = "alice", .password = "secret", .has_pw = true, .source = "password"};
    Verifier verifier("", {}, Fingerprint(*host_key));
    auto client = Client::Connect(core::Context::Background(), t.env, *target, auth, verifier);
    ASSERT_TRUE(client) << client.error().Message();
    auto x = Client::AsConn(std::move(*client), "/f.bin");
    // Twice over one session, so that the first stream must leave the channel clean.
    for (int64_t offset : {int64_t{0}, int64_t{70001}}) {
      SCOPED_TRACE(offset);
      // The second round reuses the file handle that the first Open left in the connection; only
      // the stream is new.
      auto s = x->Open(core::Context::Background(), offset);
      ASSERT_TRUE(s) << s.error().Message();
      std::string got;
      // Larger than kReadChunk, so answers are copied straight into this buffer, the path the
      // 16-byte read above does not take. Each Read still returns one answer at most.
      std::vector<char> buf(256 * 1024);
      core::Error err;
      while (true) {
        auto n = (*s)->Read(buf);
        if (!n) {
          // ErrEOF is the normal end and leaves err empty; anything else is kept for the checks
          // below.
          if (!core::Is(n.error(), core::ErrEOF)) err = n.error();
          break;
        }
        got.append(buf.data(), *n);
      }
      if (c.kind == core::ErrorKind::kNone) {
        ASSERT_FALSE(err) << err.Message();
        EXPECT_TRUE(got == expected(offset)) << got.size() << " bytes";
        // Close reports a failure when answers are still owed or stray bytes remain, so success
        // here is what lets the next offset start on a clean channel.
        EXPECT_TRUE((*s)->Close());
        continue;
      }
      ASSERT_TRUE(err);
      auto te = core::As<core::TaskError>(err);
      ASSERT_TRUE(te) << err.Message();
      EXPECT_EQ(te->kind, c.kind) << te->message;
      EXPECT_EQ(te->retryable, c.retryable) << te->message;
      EXPECT_EQ(te->op, "read");
      if (!c.message.empty()) {
        EXPECT_EQ(te->message, c.message);
      }
      // What came before the fault is the file's.
      EXPECT_TRUE(got == expected(offset).substr(0, got.size()));
      (void)(*s)->Close();
      // The stream is broken and its remaining answers may still be on the channel, so the session
      // is not used for the second offset.
      break;
    }
    if (c.max_received > 0) {
      // The byte count belongs to ProgressConn, a second interface of the connection, which the
      // Conn pointer does not show.
      auto* progress = dynamic_cast<xfer::ProgressConn*>(x.get());
      ASSERT_TRUE(progress);
      // The count covers the whole session. The two streams carry 1000003 + 930002 bytes of the
      // file, about 1.9 million, against a bound of 8388608.
      EXPECT_LT(progress->BytesReceived(), c.max_received);
    }
    EXPECT_TRUE(x->Close());
    EXPECT_EQ(t.factory->held.load(), 0);
  }
}

// Feeds made-up errors straight to Classify, without a server, for rows the scripted refusals do
// not reach.
TEST(Classify, Rows) {
  auto status = [](int code) {
    auto st = std::make_shared<SftpStatusError>();
    st->code = code;
    st->text = "server says no";
    return core::Error(st);
  };
  auto existing = core::NewError(core::ErrorKind::kDiskFull, "write", "full");
  struct Case {
    const char* name;
    core::Error err;
    core::ErrorKind kind;
    bool retryable;
  };
  for (const Case& c : {
           // A TaskError is returned before any other rule is tried. Status 6 and 7 speak of a
           // lost connection and are retried, 4 and 5 are the server's refusal and are not. The
           // last two texts begin like a connection limit but do not name one, so they fall
           // through to the general network rules.
           Case{"task error unchanged", core::Error(existing), core::ErrorKind::kDiskFull,
                existing->retryable},
           Case{"host key", NewHostKeyError("h", "t", "f", HostKeyStatus::kChanged),
                core::ErrorKind::kAuthRequired, false},
           Case{"status 6", status(6), core::ErrorKind::kNetwork, true},
           Case{"status 7", status(7), core::ErrorKind::kNetwork, true},
           Case{"status 4 is not retried", status(4), core::ErrorKind::kServerError, false},
           Case{"status 5", status(5), core::ErrorKind::kServerError, false},
           Case{"disconnect without a limit",
                core::Error::New("ssh: disconnect, 2: protocol error"), core::ErrorKind::kNetwork,
                true},
           Case{"prohibited without a limit",
                core::Error::New("ssh: rejected: administratively prohibited: no"),
                core::ErrorKind::kNetwork, true},
       }) {
    SCOPED_TRACE(c.name);
    auto te = Classify(c.err, "probe", "h");
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, c.kind) << te->message;
    EXPECT_EQ(te->retryable, c.retryable);
  }
  // Compares pointers: the very same object comes back, so its op stays "write" and "probe" and
  // "h" are not written into it.
  EXPECT_EQ(Classify(core::Error(existing), "probe", "h"), existing);
  // No error gives a null pointer, not an error of some default kind.
  EXPECT_EQ(Classify(core::Error(), "probe", "h"), nullptr);
}

}  // namespace
}  // namespace dovrik::sftpdl
