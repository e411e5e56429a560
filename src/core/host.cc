/*
 * Compares host names by normalizing both sides the same way, and recognizes IP literals by
 * letting inet_pton try the text as IPv4 and then as IPv6.
 */
#include "core/host.h"

#include <arpa/inet.h>

#include "core/text.h"

namespace dovrik::core {

std::string NormalizeHost(std::string_view host) {
  std::string out = AsciiLower(host);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool SameHost(std::string_view a, std::string_view b) {
  return NormalizeHost(a) == NormalizeHost(b);
}

bool IsIPLiteral(std::string_view text) {
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace dovrik::core
