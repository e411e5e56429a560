/*
 * Reads a proxy's reply in two steps. ReadResponseHead collects bytes up to the blank line and
 * hands back any surplus, which already belongs to the tunnelled stream and must be consumed
 * before further reads. ParseResponseHead then takes the status and declared length from that
 * text.
 */
#include "netx/response_head.h"

#include "core/errors.h"
#include "core/text.h"

namespace dovrik::netx {
namespace {

constexpr size_t kHeadBuffer = 4096;
constexpr size_t kMaxHead = 64 * 1024;

}  // namespace

core::Result<std::string> ReadResponseHead(core::Conn& c, std::string* tail) {
  std::string buf;
  char chunk[kHeadBuffer];
  for (;;) {
    // The whole buffer is searched again after each read, so a terminator split between two chunks
    // is still found.
    if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
      *tail = buf.substr(end + 4);
      buf.resize(end + 4);
      return buf;
    }
    if (buf.size() > kMaxHead) return core::Fail(core::Error::New("proxy response head too large"));
    auto n = c.Read(chunk);
    if (!n) {
      if (core::Is(n.error(), core::ErrEOF)) return core::Fail(core::ErrUnexpectedEOF);
      return core::Fail(n.error());
    }
    buf.append(chunk, *n);
  }
}

core::Result<ResponseHead> ParseResponseHead(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // Twelve characters is the shortest status line, "HTTP/1.1 200": eight for the version, a space
  // and three digits. The reason phrase may be absent.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    return core::Fail(core::Errorf("malformed HTTP response {}", core::Quote(line)));
  }
  ResponseHead h;
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      return core::Fail(core::Errorf("malformed HTTP status code {}", core::Quote(line.substr(9, 3))));
    }
    h.status = h.status * 10 + (line[i] - '0');
  }
  size_t pos = eol + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    std::string_view field = head.substr(pos, next - pos);
    pos = next + 2;
    auto colon = field.find(':');
    // The blank line that ends the head comes through here as an empty field.
    if (colon == std::string_view::npos) continue;
    if (core::EqualFoldAscii(core::TrimSpace(field.substr(0, colon)), "content-length")) {
      std::string_view v = core::TrimSpace(field.substr(colon + 1));
      int64_t n = 0;
      bool ok = !v.empty();
      for (char ch : v) {
        if (ch < '0' || ch > '9') ok = false;
        else n = n * 10 + (ch - '0');
      }
      // A value such as "1a" leaves the length as it was, -1 if none was accepted before.
      if (ok) h.content_length = n;
    }
  }
  return h;
}

}  // namespace dovrik::netx
