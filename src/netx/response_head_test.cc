/*
 * Runs the head reader and parser on scripted bytes, with PiecesConn standing in for the socket.
 * The tests choose how a reply is cut into pieces, where the stream ends and how long the head
 * grows. The parser is also tested alone on literal heads, since it needs no connection.
 */
#include "netx/response_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "core/classify.h"
#include "core/errors.h"

namespace dovrik::netx {
namespace {

// Hands out its pieces one read each, as a socket may split a reply anywhere; then ErrEOF.
class PiecesConn final : public core::Conn {
 public:
  explicit PiecesConn(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  // A piece larger than buf is handed out over several reads. Empty pieces are skipped so that a
  // read never returns zero bytes, which leaves ErrEOF as the one sign of the end.
  core::Result<size_t> Read(std::span<char> buf) override {
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    if (pieces_.empty()) return core::Fail(core::ErrEOF);
    std::string& front = pieces_.front();
    size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.data(), n, buf.data());
    front.erase(0, n);
    return n;
  }
  core::Result<size_t> Write(std::span<const char> buf) override { return buf.size(); }
  void SetDeadline(std::optional<core::SteadyTime>) override {}
  void Close() override {}
  int Fd() const override { return -1; }
  std::string RemoteAddr() const override { return "pieces"; }
  std::string LocalAddr() const override { return "pieces"; }

 private:
  std::deque<std::string> pieces_;
};

const std::string kHead =
    "HTTP/1.1 200 Connection established\r\nContent-Length: 0\r\nVia: 1.1 proxy\r\n\r\n";
const std::string kAfter = "220 banner\r\n";

TEST(ResponseHead, EverySplitReadsTheSameHeadAndTail) {
  const std::string reply = kHead + kAfter;
  std::vector<std::deque<std::string>> feeds;
  // The first and last cuts make one piece empty, so the whole reply arrives in a single read.
  // Cuts inside the final CRLF CRLF split the terminator itself.
  for (size_t cut = 0; cut <= reply.size(); ++cut) {
    feeds.push_back({reply.substr(0, cut), reply.substr(cut)});
  }
  std::deque<std::string> bytes;
  // The last feed delivers one byte per read, so the tail stays empty and the banner is still on
  // the connection.
  for (char c : reply) bytes.emplace_back(1, c);
  feeds.push_back(bytes);
  for (size_t i = 0; i < feeds.size(); ++i) {
    SCOPED_TRACE(i);
    PiecesConn conn(feeds[i]);
    std::string tail;
    auto head = ReadResponseHead(conn, &tail);
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(*head, kHead);
    // What a piece carried past the head is kept; later pieces stay unread on the connection.
    std::string rest = tail;
    char b[64];
    while (auto n = conn.Read(b)) rest.append(b, *n);
    // Tail plus unread bytes must give the banner exactly, wherever the cut fell; a lost or
    // repeated byte would show here.
    EXPECT_EQ(rest, kAfter);
    auto parsed = ParseResponseHead(*head);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->status, 200);
    EXPECT_EQ(parsed->content_length, 0);
  }
}

TEST(ResponseHead, AStreamEndingInsideTheHeadIsUnexpectedEOF) {
  // The cut stops short of the full size, so at least the final newline is missing. Cut 0 is a
  // stream that ends before its first byte.
  for (size_t cut = 0; cut < kHead.size(); ++cut) {
    SCOPED_TRACE(cut);
    PiecesConn conn({kHead.substr(0, cut)});
    std::string tail;
    auto head = ReadResponseHead(conn, &tail);
    ASSERT_FALSE(head);
    EXPECT_TRUE(core::Is(head.error(), core::ErrUnexpectedEOF)) << head.error().Message();
  }
}

TEST(ResponseHead, AnEndlessHeadIsRefused) {
  std::deque<std::string> pieces;
  // Each line is 10 + 40 + 2 = 52 bytes and no blank line ever comes. The 64 KiB mark is passed
  // after 1261 pieces (65572 bytes), well before the 2000 run out, so the size check ends the read
  // and not EOF.
  for (int i = 0; i < 2000; ++i) pieces.push_back("X-Filler: " + std::string(40, 'x') + "\r\n");
  PiecesConn conn(pieces);
  std::string tail;
  auto head = ReadResponseHead(conn, &tail);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Message(), "proxy response head too large");
}

TEST(ResponseHead, StatusLineAndDeclaredLength) {
  struct Row {
    std::string head;
    int status;
    int64_t length;
    // Empty when the head must parse; otherwise status and length are not looked at.
    std::string error;
  } rows[] = {
      {"HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 12\r\n\r\n", 407, 12, ""},
      {"HTTP/1.1 200 OK\r\ncontent-length:  7 \r\n\r\n", 200, 7, ""},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 1a\r\n\r\n", 502, -1, ""},
      {"HTTP/1.1 200\r\nno colon here\r\n\r\n", 200, -1, ""},
      {"HTTP/2 200 OK\r\n\r\n", 0, 0, "malformed HTTP response \"HTTP/2 200 OK\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", 0, 0, "malformed HTTP status code \"2x0\""},
      {"SSH-2.0-OpenSSH\r\n\r\n", 0, 0, "malformed HTTP response \"SSH-2.0-OpenSSH\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.head);
    auto parsed = ParseResponseHead(row.head);
    if (!row.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Message(), row.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->status, row.status);
    EXPECT_EQ(parsed->content_length, row.length);
  }
}

}  // namespace
}  // namespace dovrik::netx
