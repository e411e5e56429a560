// Cookies for yt-dlp: never on a command line, but in an owner-only temporary Netscape cookie file
// in the task's temporary folder, scoped to the site of the download (its registrable domain and
// subdomains, or the exact host for an IP address, a single label or a public suffix). A cookie
// file lives for one yt-dlp call; RemoveStaleCookies clears what a crash left. Safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/error.h"

namespace dovrik::media::ytdlp {

// The domain field and include-subdomains flag ("TRUE"/"FALSE") for cookies of host.
std::pair<std::string, std::string> CookieDomain(std::string_view host);

// Whether text is a Netscape cookie file (its header line, or only seven-field data lines).
bool IsNetscape(std::string_view text);

// The Netscape text reduced to the cookies of host's site (comments and other sites left out).
std::string SiteCookies(std::string_view text, std::string_view host);

// The cookie file's content for the page: a Netscape text scoped to the site, or a Cookie header
// value as cookies valid for a day. Errors: validation errors "cookies: cookies too large" (over
// 1 MiB) and "url: invalid URL".
[[nodiscard]] core::Result<std::string> NetscapeCookies(std::string_view page_url,
                                                        std::string_view cookies, core::Time now);

// Writes the cookie file ".dovrik-cookies-*.txt" (0600) into dir and returns its path. Errors:
// those of NetscapeCookies; io "cannot create the cookie file" / "cannot write the cookie file"
// (nothing is left behind).
[[nodiscard]] core::Result<std::string> WriteCookieFile(const std::string& dir,
                                                        std::string_view page_url,
                                                        std::string_view cookies);

// Removes the regular files named ".dovrik-cookies-*.txt" in dir; everything else stays, and
// failures are ignored.
void RemoveStaleCookies(const std::string& dir);

}  // namespace dovrik::media::ytdlp
