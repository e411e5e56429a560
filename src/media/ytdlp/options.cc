#include "media/ytdlp/options.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/cookie_source.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"
#include "media/ytdlp/cookies.h"
#include "netx/own_machine.h"
#include "security/redact.h"

namespace dovrik::media::ytdlp {

namespace {

using core::ErrorKind;

constexpr size_t kMaxHeaderName = 256;
constexpr size_t kMaxHeaderValue = 8192;

bool HasBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string Quoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool IsCookieHeader(std::string_view name) { return core::EqualFoldAscii(name, "Cookie"); }

core::Error InvalidHeaderError(std::string_view name) {
  return core::InvalidError("headers", "invalid header {}", core::Quote(name));
}

void AddCookie(std::string& text, std::string_view value) {
  if (!text.empty()) text += "; ";
  text.append(value);
}

}  // namespace

core::Result<std::string> ConfigLine(std::string_view option,
                                     const std::vector<std::string>& values) {
  std::string line(option);
  for (const auto& v : values) {
    if (HasBreak(v)) return core::Fail(core::Errorf("invalid characters in {}", option));
    line += ' ';
    line += Quoted(v);
  }
  line += '\n';
  return line;
}

core::Result<std::string> URLLine(std::string_view url) {
  bool letter =
      !url.empty() && ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'));
  if (!letter || HasBreak(url)) return core::Fail(core::InvalidError("url", "invalid media URL"));
  return Quoted(url) + "\n";
}

bool ValidHeader(std::string_view name, std::string_view value) {
  return !name.empty() && name.size() <= kMaxHeaderName &&
         name.find_first_of(std::string_view(":\r\n\0 ", 5)) == std::string_view::npos &&
         value.size() <= kMaxHeaderValue && !HasBreak(value);
}

bool Unscopable(std::string_view name) {
  return core::EqualFoldAscii(name, "Authorization") || security::IsSensitiveKey(name);
}

core::Error ErrUnscopable(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return core::NewError(
      ErrorKind::kUnsupported, "probe",
      fmt::format("yt-dlp would send the {} header to every host it contacts, not only to the "
                  "site of the download, so Dovrik does not give it to yt-dlp: use cookies or a "
                  "site login (basic credential) instead, or the native engine with a direct HLS "
                  "(.m3u8) or DASH (.mpd) URL",
                  fmt::join(names, ", ")));
}

bool HasOwnCookies(const Request& req) {
  if (!core::TrimUnicodeSpace(req.cookies).empty()) return true;
  for (const auto* m : {&req.secret, &req.headers}) {
    for (const auto& [name, value] : *m) {
      if (IsCookieHeader(name) && !core::TrimUnicodeSpace(value).empty()) return true;
    }
  }
  return false;
}

std::string BrowserCookies(const Request& req) {
  if (HasOwnCookies(req)) return {};
  return std::string(core::TrimUnicodeSpace(req.cookies_from_browser));
}

bool HasCookies(const Request& req) { return HasOwnCookies(req) || !BrowserCookies(req).empty(); }

bool LoginDropped(const Request& req) {
  if (req.username.empty() || !req.require_https) return false;
  auto url = core::ParseURL(core::TrimUnicodeSpace(req.url));
  return !url.has_value() || !core::EqualFoldAscii(url->scheme, "https");
}

core::Result<CommonArgsResult> CommonArgs(const std::string& dir, const Request& req) {
  auto url_line = URLLine(req.url);
  if (!url_line.has_value()) return core::Fail(url_line.error());

  std::vector<std::string> refused;
  for (const auto* m : {&req.secret, &req.headers}) {
    for (const auto& [name, value] : *m) {
      if (!IsCookieHeader(name) && Unscopable(name) &&
          std::find(refused.begin(), refused.end(), name) == refused.end()) {
        refused.push_back(name);
      }
    }
  }
  if (!refused.empty()) return core::Fail(ErrUnscopable(std::move(refused)));

  CommonArgsResult out;
  auto& args = out.args;
  std::string& config = out.config;
  args.push_back("--ignore-config");
  for (const auto& rt : req.js_runtimes) {
    if (rt.empty() || HasBreak(rt)) {
      return core::Fail(core::InvalidError("media", "invalid JavaScript runtime"));
    }
    args.insert(args.end(), {"--js-runtimes", rt});
  }
  if (!req.cache_dir.empty()) {
    args.insert(args.end(), {"--cache-dir", req.cache_dir});
  } else {
    args.push_back("--no-cache-dir");
  }
  if (req.socket_timeout > 0) {
    args.insert(args.end(), {"--socket-timeout", std::to_string(req.socket_timeout)});
  }
  if (!req.user_agent.empty()) {
    if (HasBreak(req.user_agent))
      return core::Fail(core::InvalidError("userAgent", "invalid user agent"));
    args.insert(args.end(), {"--user-agent", req.user_agent});
  }

  // Lines of the configuration; a value configLine refuses is an error of the field "headers".
  auto line = [&](std::string_view option, std::vector<std::string> values) -> core::Error {
    auto l = ConfigLine(option, values);
    if (!l.has_value()) return core::InvalidError("headers", "{}", l.error().Message());
    config += *l;
    return {};
  };
  auto header_line = [&](const std::string& name, const std::string& value) -> core::Error {
    if (!ValidHeader(name, value)) return InvalidHeaderError(name);
    return line("--add-header", {name + ":" + value});
  };

  // std::map keeps the names in byte order.
  for (const auto& [name, value] : req.headers) {
    if (IsCookieHeader(name)) continue;
    if (core::Error e = header_line(name, value)) return core::Fail(e);
  }
  if (!req.referer.empty()) {
    if (HasBreak(req.referer)) return core::Fail(core::InvalidError("referer", "invalid referer"));
    if (core::Error e = line("--referer", {req.referer})) return core::Fail(e);
  }
  std::string cookie_text = req.cookies;
  for (const auto& [name, value] : req.secret) {
    if (IsCookieHeader(name)) {
      AddCookie(cookie_text, value);
      continue;
    }
    if (core::Error e = header_line(name, value)) return core::Fail(e);
  }
  for (const auto& [name, value] : req.headers) {
    if (IsCookieHeader(name)) AddCookie(cookie_text, value);
  }
  std::string proxy(core::TrimUnicodeSpace(req.proxy));
  if (core::EqualFoldAscii(proxy, "none") || core::EqualFoldAscii(proxy, "direct")) {
    args.insert(args.end(), {"--proxy", ""});
  } else if (!proxy.empty()) {
    if (core::Error e = line("--proxy", {proxy})) return core::Fail(e);
  }
  if (!req.username.empty() && !LoginDropped(req)) {
    if (core::Error e = line("--username", {req.username})) return core::Fail(e);
    if (core::Error e = line("--password", {req.password})) return core::Fail(e);
  }
  std::string cookie_file;
  if (!core::TrimUnicodeSpace(cookie_text).empty()) {
    // Validated first, so that no file exists when the browser-cookie branch is not taken either.
    auto path = WriteCookieFile(dir, req.url, cookie_text);
    if (!path.has_value()) return core::Fail(path.error());
    cookie_file = *path;
    args.insert(args.end(), {"--cookies", cookie_file});
    out.cleanup = [cookie_file] { ::unlink(cookie_file.c_str()); };
  } else if (std::string browser = BrowserCookies(req); !browser.empty()) {
    auto source = core::ParseCookiesFromBrowser(browser);
    if (!source.has_value()) return core::Fail(source.error());
    std::string value = source->browser;
    if (!source->profile.empty()) value += ":" + source->profile;
    if (core::Error e = line("--cookies-from-browser", {value})) return core::Fail(e);
  }
  config += *url_line;
  args.insert(args.end(), {"--config-locations", "-"});
  return out;
}

core::Result<void> RefusedLinks(const core::Context& ctx, const Request& req) {
  if (auto checked = netx::CheckLinkFor(ctx, req.url); !checked) return checked;
  return netx::CheckLinkFor(ctx, req.proxy);
}

}  // namespace dovrik::media::ytdlp
