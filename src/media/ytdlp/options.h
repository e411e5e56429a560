// The network part of every yt-dlp call and how it reaches yt-dlp without a secret on its command
// line: Request holds the URL, headers, cookies, proxy and login; CommonArgs turns it into a short
// argument list that holds nothing secret, a configuration text that yt-dlp reads from its
// standard input ("--config-locations -"), and a clean-up that removes the call's cookie file.
// Headers yt-dlp would send to every host it contacts (authorization and other secrets) are
// refused. Pure functions apart from the cookie file; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace dovrik::media::ytdlp {

struct Request {
  std::string url;
  std::string referer;                         // empty: none
  std::string user_agent;                      // empty: yt-dlp's own
  std::map<std::string, std::string> headers;  // ordinary request headers
  std::map<std::string, std::string> secret;   // the task's sealed headers
  std::string cookies;                         // a Cookie header value or a cookies.txt text
  std::string proxy;                           // URL, "none"/"direct", or empty for the default
  std::string username;                        // site login (basic credential)
  std::string password;
  int socket_timeout = 0;  // seconds; 0 or less: yt-dlp's default
  std::string cache_dir;   // empty: no cache
  bool require_https = false;
  std::string cookies_from_browser;  // media.cookiesFromBrowser
  std::vector<std::string> js_runtimes;
};

struct CommonArgsResult {
  std::vector<std::string> args;
  std::string config;  // secrets: only the child's standard input may see it
  // Removes the cookie file; call exactly once after the process is over.
  std::function<void()> cleanup = [] {};
};

// For work of a remote caller, the refusal of a page or proxy of req on this machine or its
// link-local network (netx::CheckLinkFor: yt-dlp connects by itself, so its names are checked
// before it starts); else none.
core::Result<void> RefusedLinks(const core::Context& ctx, const Request& req);

// The argument list and configuration text of req; the cookie file (if any) goes into dir.
// Errors: validation errors ("url: invalid media URL", "headers: invalid header \"X\"", ...), the
// unsupported error for headers that cannot be kept to the site, and the cookie file's errors.
// Nothing is written before every check has passed.
[[nodiscard]] core::Result<CommonArgsResult> CommonArgs(const std::string& dir, const Request& req);

// "option 'value' ...\n" with single quotes written as '"'"'; values with CR, LF or NUL refused
// ("invalid characters in <option>").
[[nodiscard]] core::Result<std::string> ConfigLine(std::string_view option,
                                                   const std::vector<std::string>& values);
// The quoted URL line; "url: invalid media URL" for an empty URL, one not beginning with an ASCII
// letter, or one holding CR, LF or NUL.
[[nodiscard]] core::Result<std::string> URLLine(std::string_view url);

// A name of 1-256 bytes without colon, space, CR, LF and NUL and a value of at most 8,192 bytes
// without CR, LF and NUL.
bool ValidHeader(std::string_view name, std::string_view value);
// Whether yt-dlp must not get the header: it would send it to every host it contacts.
bool Unscopable(std::string_view name);
// The unsupported error naming the refused headers (sorted).
core::Error ErrUnscopable(std::vector<std::string> names);

// Cookies of the request itself (text or a non-blank Cookie header), or browser cookies.
bool HasCookies(const Request& req);
bool HasOwnCookies(const Request& req);
// The browser-cookie setting when the request has no cookies of its own, else empty.
std::string BrowserCookies(const Request& req);
// Whether a site login exists but is withheld because https is required and the URL is not https.
bool LoginDropped(const Request& req);

}  // namespace dovrik::media::ytdlp
