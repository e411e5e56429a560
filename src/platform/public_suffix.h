// The public-suffix list: which part of a host name a registrant controls ("example.co.uk" of
// "www.example.co.uk"), for same-site tests and cookie domains.
//
// The list is the system's copy (kept current by the publicsuffix package) when present, else the
// one built into libpsl; it is loaded once per process, on first use. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::platform {

// The registrable domain of host (lower-case ASCII, as core::NormalizeHost gives it): the public
// suffix and one label before it. Empty for an empty host, an IP literal, a public suffix itself
// ("co.uk") or a name the list cannot place.
std::string RegistrableDomain(std::string_view host);

}  // namespace dovrik::platform
