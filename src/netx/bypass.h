// Bypass lists: the hosts that a proxy route reaches directly. Parsed once per settings generation
// from `network.proxy.bypass` or the system's exception list, then matched per request. Tokens that
// cannot be read are dropped silently. A parsed list is immutable and safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netx/ipaddr.h"

namespace dovrik::netx {

struct BypassList {
  bool all = false;    // "*": every host
  bool local = false;  // "<local>": dotless names, localhost and loopback addresses
  std::vector<std::string> patterns;  // for core::MatchHost
  std::vector<std::string> globs;
  std::vector<IP> ips;
  std::vector<IPNet> nets;

  // Adds one token by the bypass grammar.
  void Add(std::string_view token);
  // Whether host (a name or an IP literal, without port) is bypassed.
  bool Match(std::string_view host) const;
  bool Empty() const;
};

// Each entry is split at spaces, tabs, commas and semicolons; every token is added in order.
BypassList ParseBypass(const std::vector<std::string>& entries);

// Shell-style glob over the whole text: "*", "?", "[set]" with ranges and "^" negation, "\" escape.
// Fails for a malformed pattern (an unclosed "[" or a trailing "\").
bool GlobValid(std::string_view pattern);
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace dovrik::netx
