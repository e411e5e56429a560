/*
 * Tests how a proxy's reply head is read from a connection and parsed. PiecesConn plays the proxy
 * and controls where each read ends, so ReadHead can be run against every possible cut. What it
 * returns then goes to ParseHead, whose status and content length are compared with the expected
 * row.
 */
#include "netx/internal/proxy_answer.h"

#include <algorithm>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "core/classify.h"

namespace dovrik::netx::internal {
namespace {

// A connection that hands out the given pieces, one Read each (less when the buffer is smaller),
// then ErrEOF.
class PiecesConn final : public core::Conn {
 public:
  explicit PiecesConn(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    // Empty pieces are dropped before this check, so a read into a non-empty buffer yields at
    // least one byte or fails with ErrEOF, never zero.
    if (pieces_.empty()) return core::Fail(core::ErrEOF);
    std::string& front = pieces_.front();
    const size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.data(), n, buf.data());
    front.erase(0, n);
    return n;
  }
  core::Result<size_t> Write(std::span<const char> buf) override { return buf.size(); }
  void SetDeadline(std::optional<core::SteadyTime>) override {}
  void Close() override {}
  int Fd() const override { return -1; }
  std::string RemoteAddr() const override { return "proxy"; }
  std::string LocalAddr() const override { return "client"; }

 private:
  std::deque<std::string> pieces_;
};

// However the proxy's answer is cut into reads, the head, the bytes after it and the fields read
// from it are the same.
TEST(ProxyAnswer, EverySplitReadsTheSameHead) {
  struct Row {
    const char* name;
    std::string head;
    std::string after;
    int status;
    int64_t content_length;
  };
  // The second row writes its length field in lower case with spaces around the number, and 12
  // must still come out. In the first row -1 stands for a head without that field.
  const Row rows[] = {
      {.name = "established, with the tunnel's first bytes",
       .head = "HTTP/1.1 200 Connection established\r\nVia: 1.1 proxy\r\n\r\n",
       .after = "\x16\x03\x01 early",
       .status = 200,
       .content_length = -1},
      {.name = "refusal with a body",
       .head = "HTTP/1.0 407 Proxy Authentication Required\r\ncontent-length:  12 \r\n"
               "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
       .after = "who are you?",
       .status = 407,
       .content_length = 12},
  };
  for (const Row& row : rows) {
    const std::string answer = row.head + row.after;
    // Starts at 1 and stops before the end, so both pieces hold at least one byte.
    for (size_t cut = 1; cut < answer.size(); ++cut) {
      SCOPED_TRACE(std::string(row.name) + ", cut at " + std::to_string(cut));
      PiecesConn conn({answer.substr(0, cut), answer.substr(cut)});
      std::string tail;
      auto head = ReadHead(conn, &tail);
      ASSERT_TRUE(head) << head.error().Message();
      EXPECT_EQ(*head, row.head);
      // What the head's read took beyond it is handed on; the rest stays in the connection.
      std::string rest(answer.size(), '\0');
      // The buffer is as long as the whole answer, so one read empties the piece at hand. If
      // ReadHead already took everything, this fails and tail alone must equal row.after.
      auto more = conn.Read(rest);
      EXPECT_EQ(tail + (more ? rest.substr(0, *more) : ""), row.after);
      auto parsed = ParseHead(*head);
      ASSERT_TRUE(parsed) << parsed.error().Message();
      EXPECT_EQ(parsed->status, row.status);
      EXPECT_EQ(parsed->content_length, row.content_length);
    }
  }
}

TEST(ProxyAnswer, ACutOrOversizedHeadFails) {
  const std::string head = "HTTP/1.1 200 OK\r\nA: b\r\n\r\n";
  // Cut 0 is a connection that closes without a byte, and the last cut lacks only the final
  // newline. Each must be reported as an unexpected end, not as a plain ErrEOF.
  for (size_t cut = 0; cut < head.size(); ++cut) {
    SCOPED_TRACE(cut);
    PiecesConn conn({head.substr(0, cut)});
    std::string tail;
    auto got = ReadHead(conn, &tail);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), core::ErrUnexpectedEOF);
  }
  // No blank line ever ends this head, so the size limit has to stop the read before the data runs
  // out, or the error would be an unexpected end.
  PiecesConn endless({"HTTP/1.1 200 OK\r\n" + std::string(70 * 1024, 'x')});
  std::string tail;
  auto big = ReadHead(endless, &tail);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "proxy response head too large");

  // The messages quote only the offending part: the status line without its line break, or just
  // the status code.
  EXPECT_EQ(ParseHead("HTTP/2 200\r\n\r\n").error().Message(),
            "malformed HTTP response \"HTTP/2 200\"");
  EXPECT_EQ(ParseHead("HTTP/1.1 2x0 OK\r\n\r\n").error().Message(),
            "malformed HTTP status code \"2x0\"");
}

}  // namespace
}  // namespace dovrik::netx::internal
