/*
 * Turns the text of a cookie setting into a browser and a profile, and checks the small fixed
 * vocabularies for policy and origin. Parsing trims, splits at the first colon, matches the
 * browser against a table, then puts the profile through a row of checks, returning at the first
 * one that fails. Normalizing is built on parsing, so both accept the same input. Nothing here
 * keeps state between calls.
 */
#include "core/cookie_source.h"

#include <array>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"

namespace dovrik::core {

namespace {

constexpr std::string_view kField = "media.cookiesFromBrowser";
constexpr std::array<std::string_view, 8> kBrowsers = {"chrome", "chromium", "edge",    "brave",
                                                       "opera",  "vivaldi",  "firefox", "safari"};
constexpr size_t kMaxProfile = 512;

// Accepts a leading slash, a leading double backslash, or a drive letter, colon and separator.
// "C:\Data" passes, while "C:Data" is relative to the drive's current folder and fails.
bool AbsoluteProfilePath(std::string_view p) {
  if (p.starts_with("/") || p.starts_with("\\\\")) return true;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return p.size() >= 3 && letter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

}  // namespace

Result<CookieSource> ParseCookiesFromBrowser(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return CookieSource{};
  // Only the first colon splits, so "chrome:C:\Data" gives the browser "chrome" and the profile
  // "C:\Data".
  size_t colon = v.find(':');
  std::string browser = AsciiLower(TrimSpace(v.substr(0, colon)));
  bool known = false;
  for (std::string_view b : kBrowsers) known = known || browser == b;
  if (!known) {
    return Fail(InvalidError(std::string(kField),
                             "must be empty or one of {}, optionally followed by :profile",
                             fmt::join(kBrowsers, ", ")));
  }
  if (colon == std::string_view::npos) return CookieSource{std::move(browser), {}};
  std::string_view profile = v.substr(colon + 1);
  if (TrimSpace(profile).empty()) {
    return Fail(
        InvalidError(std::string(kField), "the profile after {} is empty", Quote(browser + ":")));
  }
  if (profile.size() > kMaxProfile) {
    return Fail(
        InvalidError(std::string(kField), "the profile is longer than {} bytes", kMaxProfile));
  }
  // The first colon is already consumed, so "firefox::work" arrives here as ":work"; the search
  // catches a later pair, as in "firefox:main::work".
  if (profile.starts_with(":") || profile.find("::") != std::string_view::npos) {
    return Fail(InvalidError(std::string(kField), "containers (::name) are not supported"));
  }
  for (char c : profile) {
    // The cast keeps bytes of 128 and above, such as UTF-8 text, from turning negative where char
    // is signed and being refused as control characters.
    if (static_cast<unsigned char>(c) < 32 || c == 127) {
      return Fail(
          InvalidError(std::string(kField), "the profile must not contain control characters"));
    }
  }
  std::string_view trimmed = TrimSpace(profile);
  // A profile without any separator is taken as a plain name, so "Profile 1" passes and
  // "data/Profile 1" does not.
  if (trimmed.find_first_of("/\\") != std::string_view::npos && !AbsoluteProfilePath(trimmed)) {
    return Fail(InvalidError(std::string(kField), "a profile folder must be an absolute path"));
  }
  // The untrimmed profile is stored: the trimmed copy serves only the path check, and a space
  // right after the colon survives.
  return CookieSource{std::move(browser), std::string(profile)};
}

// An invalid value comes back with its outer spaces, a valid one loses them: " Chrome " becomes
// "chrome".
std::string NormalizeCookiesFromBrowser(std::string_view value) {
  auto src = ParseCookiesFromBrowser(value);
  if (!src) return std::string(value);
  if (src->profile.empty()) return src->browser;
  return src->browser + ":" + src->profile;
}

bool ValidCookiesPolicy(std::string_view p) {
  return p == "fallback" || p == "always" || p == "never";
}

bool UserOrigin(std::string_view origin) { return origin == "videoButton" || origin == "popup"; }

Result<void> CheckOrigin(std::string_view field, std::string_view origin) {
  if (origin.empty() || UserOrigin(origin)) return {};
  return Fail(InvalidError(std::string(field),
                           "must be videoButton or popup (absent for a captured download)"));
}

}  // namespace dovrik::core
