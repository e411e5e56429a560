/*
 * Tests the control channel, the error mapping and the start of a TLS session without a network.
 * ScriptConn plays the server: it hands out a fixed script in pieces and records what the client
 * writes. The script does not wait for commands, so its replies must stand in the order in which
 * the test reads them.
 */
#include "protocol/ftpdl/internal/reply.h"

#include <gtest/gtest.h>

#include "core/classify.h"

#include "protocol/ftpdl/internal/client.h"
#include "protocol/xfer/retry.h"

namespace dovrik::ftpdl {
namespace {

// A connection that serves fixed bytes in pieces of a given size and keeps what was written.
class ScriptConn final : public core::Conn {
 public:
  // piece caps the bytes one Read returns and must be above 0, or reads would make no progress.
  ScriptConn(std::string in, size_t piece) : in_(std::move(in)), piece_(piece) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    // The end of the script looks like a server that closed the connection.
    if (pos_ >= in_.size()) return core::Fail(core::ErrEOF);
    size_t n = std::min({buf.size(), piece_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  core::Result<size_t> Write(std::span<const char> buf) override {
    out.append(buf.data(), buf.size());
    return buf.size();
  }
  void SetDeadline(std::optional<core::SteadyTime>) override {}
  void Close() override {}
  int Fd() const override { return -1; }
  std::string RemoteAddr() const override { return "127.0.0.1:21"; }
  std::string LocalAddr() const override { return "127.0.0.1:5000"; }
  // Everything written so far, for the tests to compare.
  std::string out;

 private:
  std::string in_;
  size_t piece_;
  size_t pos_ = 0;
};

TEST(Reply, ReadsSingleAndMultiLineRepliesAtEveryPieceSize) {
  const std::string wire =
      "220 Welcome\r\n"
      "211-Features:\r\n MDTM\r\n SIZE\r\n211 End\r\n"
      "257 \"/pub\" is the current directory\n";
  // Piece size 1 splits each "\r\n" and each code across reads; the full size delivers all three
  // replies at once, so the later ones must come out of the buffer. The last reply ends in a bare
  // "\n", which has to work as well.
  for (size_t piece = 1; piece <= wire.size(); ++piece) {
    SCOPED_TRACE(piece);
    ScriptConn conn(wire, piece);
    ControlChannel ch(&conn);
    auto a = ch.Read();
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->code, 220);
    EXPECT_EQ(a->text, "Welcome");
    auto b = ch.Read();
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->code, 211);
    // The code is removed from the first and last line only; the lines between keep their leading
    // blank.
    EXPECT_EQ(b->text, "Features:\n MDTM\n SIZE\nEnd");
    auto c = ch.Read();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->code, 257);
    // With the script used up, a further Read has to report the end of the connection, not an
    // empty reply.
    EXPECT_TRUE(core::Is(ch.Read().error(), core::ErrEOF));
  }
}

TEST(Reply, RefusesBadCommandsAndReplies) {
  // Both lines arrive in the first read, so the 550 is already buffered when the malformed line is
  // refused.
  ScriptConn conn("hello there\r\n550 No such file\r\n", 64);
  ControlChannel ch(&conn);
  for (const char* cmd : {"RETR a\r\nDELE b", "RETR a\nb", "CWD \r"}) {
    SCOPED_TRACE(cmd);
    auto r = ch.Send(cmd);
    ASSERT_FALSE(r);
    auto te = core::As<core::TaskError>(ClassifiedError(r.error(), "read", "h"));
    EXPECT_EQ(te->kind, core::ErrorKind::kInvalidInput);
    EXPECT_EQ(te->message, "invalid characters in FTP command");
  }
  // None of the refused commands may have sent even a part of itself.
  EXPECT_TRUE(conn.out.empty());
  auto bad = ch.Read();
  ASSERT_FALSE(bad);
  auto te = core::As<core::TaskError>(ClassifiedError(bad.error(), "probe", "h"));
  EXPECT_EQ(te->kind, core::ErrorKind::kServerError);
  EXPECT_EQ(te->message, "invalid FTP reply: hello there");
  EXPECT_FALSE(te->retryable);
  // Shows that a malformed line is consumed: the next reply read is the 550, which is not the
  // wanted 213.
  auto refused = ch.Expect("SIZE f", {213});
  ASSERT_FALSE(refused);
  EXPECT_EQ(conn.out, "SIZE f\r\n");
  EXPECT_EQ(ReplyCode(refused.error()), 550);
}

TEST(Reply, CleanMsg) {
  // A tab, a line end and byte 127 each count as blanks, and the run of them before "c" shrinks to
  // one.
  EXPECT_EQ(CleanMsg("  a\tb\r\n\x7f c  "), "a b c");
  std::string long_text(300, 'x');
  EXPECT_EQ(CleanMsg(long_text), std::string(200, 'x') + "...");
}

TEST(Reply, ReplyTable) {
  struct Case {
    int code;
    const char* text;
    const char* op;
    core::ErrorKind kind;
    bool retryable;
    // Whether ErrConnLimit is expected in the chain.
    bool limit;
  };
  using K = core::ErrorKind;
  for (const Case& c : {
           // The 421 rows differ only in text and op: the limit is recognised by its text during a
           // read, and by the op alone during a connect. The 530 rows differ only in text. 451
           // stands for the general 4xx range and 502 for codes without a branch of their own.
           Case{421, "Too many connections (8) from this IP", "read", K::kRateLimited, true, true},
           Case{421, "Service not available", "read", K::kRateLimited, true, false},
           Case{421, "Service not available", "connect", K::kRateLimited, true, true},
           Case{530, "Sorry, TOO MANY users", "connect", K::kRateLimited, true, true},
           Case{530, "Login incorrect.", "connect", K::kAuthRequired, false, false},
           Case{332, "Need account", "connect", K::kAuthRequired, false, false},
           Case{425, "Can't open data connection", "read", K::kNetwork, true, false},
           Case{426, "Transfer aborted", "read", K::kNetwork, true, false},
           Case{451, "Local error", "read", K::kServerError, true, false},
           Case{550, "No such file", "probe", K::kNotFound, false, false},
           Case{553, "Bad name", "probe", K::kInvalidInput, false, false},
           Case{502, "Not implemented", "probe", K::kServerError, false, false},
       }) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.text + " " + c.op);
    auto cause = core::Error(std::make_shared<ReplyError>(c.code, c.text));
    auto err = ClassifiedError(cause, c.op, "example.test");
    auto te = core::As<core::TaskError>(err);
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, c.kind);
    EXPECT_EQ(te->retryable, c.retryable);
    EXPECT_EQ(te->code, c.code);
    // Holds because the texts in the table are short and have no blanks to clean.
    EXPECT_EQ(te->message, std::to_string(c.code) + " " + c.text);
    EXPECT_EQ(te->host, "example.test");
    EXPECT_EQ(core::Is(err, xfer::ErrConnLimit), c.limit);
    // The original reply must stay reachable, also in the rows where ErrConnLimit was joined to
    // it.
    EXPECT_TRUE(core::Is(err, cause));
  }
  auto long_reply = ClassifiedError(
      core::Error(std::make_shared<ReplyError>(550, std::string(300, 'y'))), "probe", "h");
  // The cut applies to the server's text alone; "550 " comes on top of the 200 bytes.
  EXPECT_EQ(core::As<core::TaskError>(long_reply)->message, "550 " + std::string(200, 'y') + "...");
}

// A LoginFailure has a text but no reply code, so the code seen here is the one LoginError chose
// from the text.
TEST(Reply, LoginFailuresWithoutCode) {
  auto limit = LoginError(core::Error(std::make_shared<LoginFailure>("max clients reached")), "h");
  EXPECT_EQ(core::As<core::TaskError>(limit)->code, 421);
  EXPECT_TRUE(core::Is(limit, xfer::ErrConnLimit));
  auto other = LoginError(core::Error(std::make_shared<LoginFailure>("go away")), "h");
  EXPECT_EQ(core::As<core::TaskError>(other)->kind, core::ErrorKind::kAuthRequired);
  EXPECT_EQ(core::As<core::TaskError>(other)->op, "connect");
}

TEST(Reply, PlainBytesAfterAuthTLSAreRefused) {
  // Replies smuggled in ahead of the handshake must not be read as if they came under TLS.
  for (bool smuggled : {false, true}) {
    SCOPED_TRACE(smuggled);
    // The piece size is larger than the script, so one read brings in the greeting, the 234 and,
    // in the second round, the injected 230. That leaves the 230 in the channel's buffer at the
    // moment of the upgrade.
    ScriptConn conn(std::string("220 hi\r\n234 go ahead\r\n") + (smuggled ? "230 injected\r\n" : ""),
                    4096);
    bool upgraded = false;
    ClientTLS tls{.enabled = true, .upgrade = [&]() -> core::Result<core::ConnPtr> {
                    upgraded = true;
                    // Stands in for the TLS layer and has nothing to read: Start must succeed
                    // without a reply over it.
                    return std::make_unique<ScriptConn>("", 1);
                  }};
    auto client = Client::Start(&conn, nullptr, std::move(tls));
    // Expected in both rounds, since the extra bytes matter only once the 234 has been read.
    EXPECT_EQ(conn.out, "AUTH TLS\r\n");
    EXPECT_EQ(static_cast<bool>(client), !smuggled);
    // Refusing the client is not enough: the handshake must not even have begun.
    EXPECT_EQ(upgraded, !smuggled);
    if (!client) {
      auto te = core::As<core::TaskError>(ClassifiedError(client.error(), "connect", "h"));
      ASSERT_TRUE(te);
      EXPECT_EQ(te->message, "invalid FTP reply: data before the TLS handshake");
    }
  }
}

}  // namespace
}  // namespace dovrik::ftpdl
