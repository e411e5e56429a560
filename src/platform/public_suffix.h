// The public-suffix list: which part of a host name a registrant controls ("example.co.uk" of
// "www.example.co.uk"), for same-site tests and cookie domains, and whether a suffix is one that
// ICANN manages, for telling a domain from a file name.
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

// The public suffix of host (lower-case ASCII): its longest ending that the list holds, an unlisted
// top-level label being its own suffix by the implicit "*" rule ("co.uk" of "a.co.uk", "mp4" of
// "movie.mp4"). Empty for an empty host.
std::string PublicSuffix(std::string_view host);

// Whether suffix is a rule of the list's ICANN section, not only by the implicit "*" rule: "com"
// and "co.uk" are, "github.io" (a private-section rule) and "mp4" (unlisted) are not.
bool IsICANNSuffix(std::string_view suffix);

}  // namespace dovrik::platform
