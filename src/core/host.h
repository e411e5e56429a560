// Host names and IP literals as the network, storage and settings code compare them. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::core {

// The host name as a key: ASCII lower case, one trailing "." (the DNS root) removed. Nothing else
// changes: no trimming, no IDNA, no port handling.
std::string NormalizeHost(std::string_view host);

// Whether two host names are one: NormalizeHost of each compared. "" equals only "".
bool SameHost(std::string_view a, std::string_view b);

// Whether text is exactly an IPv4 address in dotted-quad form or an IPv6 address (no brackets, no
// zone, no port, no NUL byte).
bool IsIPLiteral(std::string_view text);

}  // namespace dovrik::core
