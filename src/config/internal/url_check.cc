#include "config/internal/url_check.h"

#include "core/text.h"

namespace dovrik::config::internal {

namespace {

bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Empty text passes, so "//host:" is accepted with an empty port. The numeric range is not checked
// here.
bool ValidPortText(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<URLParts> ParseURLParts(std::string_view raw) {
  for (char c : raw) {
    // The cast keeps bytes of 0x80 and above from counting as negative, and so as control
    // characters, where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts out;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t colon = rest.find(':');
  size_t stop = rest.find_first_of("/?");
  // A colon after the first slash or question mark is part of the path or query: "/a:b" has no
  // scheme.
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    if (colon == 0) return std::nullopt;  // missing scheme
    for (size_t i = 0; i < colon; ++i) {
      if (!SchemeChar(rest[i], i == 0)) return std::nullopt;
    }
    out.scheme = std::string(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // Without "//" there is no authority, so "mailto:x" returns with just its scheme.
  if (!rest.starts_with("//")) return out;
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last "@" ends the user info, so in "a@b@host" the host is "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::nullopt;
    if (!after.empty()) out.port = std::string(after.substr(1));
    host = host.substr(1, close - 1);
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    out.port = std::string(host.substr(c + 1));
    host = host.substr(0, c);
  }
  if (!ValidPortText(out.port)) return std::nullopt;
  if (host.find_first_of(" <>\"{}|\\^`") != std::string_view::npos) return std::nullopt;
  out.hostname = std::string(host);
  return out;
}

}  // namespace dovrik::config::internal
