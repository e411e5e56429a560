// The browser cookie source of media downloads (media.cookiesFromBrowser: a browser name with an
// optional ":profile"), the media cookies policy, and the request origins that mark an explicit
// action of the browser extension. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"

namespace dovrik::core {

struct CookieSource {
  std::string browser;  // lower case; empty: off
  std::string profile;  // as written; empty: the browser's default profile
};

// Parses a cookie source. Refusals are validation errors of the field media.cookiesFromBrowser: an
// unknown browser, an empty profile, a profile above 512 bytes, containers ("::"), control
// characters, or a profile folder that is not absolute.
Result<CookieSource> ParseCookiesFromBrowser(std::string_view value);
// "browser" or "browser:profile" with the browser in lower case; an invalid value unchanged.
std::string NormalizeCookiesFromBrowser(std::string_view value);
// fallback, always or never, exactly.
bool ValidCookiesPolicy(std::string_view policy);

// videoButton or popup, exactly: the user asked for the download in the extension.
bool UserOrigin(std::string_view origin);
// Success for "", videoButton and popup; else a validation error of field.
Result<void> CheckOrigin(std::string_view field, std::string_view origin);

// With the media cookies policy exactly "never" and a user origin, removes the request's cookies
// and every Cookie header (name trimmed, any letter case); returns whether it did. Req is an add
// request: any record with `cookies` (text) and `headers` (name -> value map).
template <class Req>
bool WithoutCookiesForOrigin(Req& request, std::string_view origin, std::string_view policy) {
  if (policy != "never" || !UserOrigin(origin)) return false;
  request.cookies.clear();
  for (auto it = request.headers.begin(); it != request.headers.end();) {
    if (EqualFoldAscii(TrimSpace(it->first), "Cookie")) {
      it = request.headers.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

}  // namespace dovrik::core
