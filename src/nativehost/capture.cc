/*
 * Checks a browser payload member by member and builds the daemon's add request from it, and
 * decides by host name whether the settings refuse a download. ToAddRequest returns at the first
 * failed check, so the order of the checks decides which message the caller gets. It also hands
 * back the download's host and the page's host, the two names that Excluded compares with the
 * excluded sites. Both sides of that comparison go through AsciiHost, so a Unicode spelling and
 * its "xn--" spelling meet in one form. No state is kept between calls.
 */
#include "nativehost/capture.h"

#include <idn2.h>

#include <algorithm>
#include <memory>

#include "core/cookie_source.h"
#include "core/host.h"
#include "core/kind.h"
#include "core/text.h"
#include "nativehost/payload.h"
#include "nativehost/wire_error.h"
#include "security/safe_path.h"

namespace dovrik::nativehost {

std::string Source(std::string_view browser) {
  const std::string name = core::AsciiLower(core::TrimSpace(browser));
  // The length is counted in bytes after trimming: 32 pass, 33 give plain "browser".
  if (name.empty() || name.size() > 32) return "browser";
  // One character outside the set rejects the whole name instead of being dropped: "google chrome"
  // gives "browser", not "browser:googlechrome".
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return "browser";
    }
  }
  return "browser:" + name;
}

std::string AsciiHost(std::string_view host) {
  std::string lower = core::NormalizeHost(core::TrimSpace(host));
  // An ASCII name's lookup form is its lower-case form whether or not it converts; libidn2 would
  // silently drop characters such as "_" from it instead of failing.
  if (std::ranges::all_of(lower, [](unsigned char c) { return c < 0x80; })) return lower;
  uint8_t* out = nullptr;
  // IDNA2008 lookup with the UTS #46 mapping: the bidirectional and contextual rules and the label
  // checks are libidn2's defaults for a lookup.
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(lower.c_str()), &out,
                                IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  // libidn2 allocates the result, so it gets an owner before the first return; for a null pointer
  // unique_ptr skips the deleter.
  std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc != IDN2_OK || out == nullptr || out[0] == 0) return lower;
  return core::AsciiLower(reinterpret_cast<const char*>(out));
}

std::string AsciiPattern(std::string_view pattern) {
  const std::string p = core::AsciiLower(core::TrimSpace(pattern));
  if (p == "*") return p;
  // The wildcard is set aside first: the STD3 rules do not allow "*", so converting the whole
  // pattern would fail and leave a Unicode name unconverted.
  if (p.starts_with("*.")) return "*." + AsciiHost(std::string_view(p).substr(2));
  return AsciiHost(p);
}

Exclusion Excluded(std::string_view url_host, std::string_view page_host,
                   const core::BrowserSettings& browser) {
  if (!browser.intercept_enabled) {
    return {.excluded = true, .reason = "browser integration is disabled in Dovrik"};
  }
  const std::string hosts[] = {AsciiHost(url_host), AsciiHost(page_host)};
  // Patterns form the outer loop and the download's host comes first in the inner one, so with "*"
  // the reason names the download's host, not the page's.
  for (const std::string& pattern : browser.excluded_sites) {
    const std::string ascii = AsciiPattern(pattern);
    for (const std::string& host : hosts) {
      if (host.empty()) continue;
      if (core::MatchHost(pattern, host) || core::MatchHost(ascii, host)) {
        return {.excluded = true, .reason = "downloads from " + host + " are excluded in Dovrik"};
      }
    }
  }
  return {};
}

core::Result<CapturedAdd> ToAddRequest(const AddPayload& p) {
  auto bad = [](std::string message) {
    return core::Fail(NewHostError("bad_request", std::move(message)));
  };
  auto url = CheckURL("url", p.url, true);
  if (!url) return core::Fail(url.error());
  CapturedAdd out;
  core::AddRequest& r = out.request;
  r.url = url->url;
  out.url_host = url->host;
  r.source = Source(p.browser);
  r.cookies = core::TrimSpace(p.cookies);
  r.mime_type = core::TrimSpace(p.mime_type);
  r.cookies_policy = core::TrimSpace(p.cookies_policy);
  r.kind = p.kind;
  if (!r.cookies_policy.empty() && !core::ValidCookiesPolicy(r.cookies_policy)) {
    return bad("cookiesPolicy must be fallback, always or never");
  }
  if (!core::CheckOrigin("origin", p.origin)) {
    return bad("origin must be videoButton or popup (absent for a captured download)");
  }
  out.origin = p.origin;
  auto referer = CheckURL("referer", p.referer, false);
  if (!referer) return core::Fail(referer.error());
  auto page = CheckURL("pageUrl", p.page_url, false);
  if (!page) return core::Fail(page.error());
  r.referer = referer->url;
  r.page_url = page->url;
  // Without a page URL the referer's host is used; with neither the host is empty, and Excluded
  // skips it.
  out.page_host = !page->url.empty() ? page->host : referer->host;
  const std::string_view filename = core::TrimSpace(p.filename);
  if (!filename.empty()) r.name = security::SanitizeFilename(filename, 200);
  if (p.size > 0) r.size = p.size;
  // The limit counts the payload's own headers; the User-Agent set below can come on top of 64.
  if (p.headers.size() > kMaxHeaders) return bad(fmt::format("at most {} headers", kMaxHeaders));
  const std::string_view agent = core::TrimSpace(p.user_agent);
  if (!p.headers.empty() || !p.user_agent.empty()) {
    r.headers = p.headers;
    if (!agent.empty()) {
      r.headers["User-Agent"] = std::string(agent);
      r.options.user_agent = std::string(agent);
    }
  }
  // The page's fields fill a media file name template in: a page could name the folder of any
  // file it likes, so only Dovrik's own setting names media files.
  if (p.media && !p.media->filename_template.empty()) {
    return bad("media.filenameTemplate cannot be set from the browser");
  }
  r.options.media = p.media;
  return out;
}

}  // namespace dovrik::nativehost
