#include "config/normalize.h"

#include <utf8proc.h>

#include <map>

#include "config/paths.h"
#include "platform/path.h"

namespace dovrik::config {

namespace {

bool IsUnicodeSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point at text[i] and its length; an invalid byte reads as -1 of length 1.
std::pair<utf8proc_int32_t, size_t> Decode(std::string_view text, size_t i) {
  utf8proc_int32_t c = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &c);
  if (n <= 0) return {-1, 1};
  return {c, static_cast<size_t>(n)};
}

// The cookie source's canonical form: "browser" or "browser:profile" with the browser trimmed and
// lower-cased; a value that is not of that form stays as it is for validation to report.
std::string NormalizeCookieSource(const std::string& value) {
  static constexpr std::string_view kBrowsers[] = {"chrome",  "chromium", "edge",   "brave",
                                                   "opera",   "vivaldi",  "firefox", "safari"};
  std::string trimmed = TrimUnicodeSpace(value);
  if (trimmed.empty()) return trimmed;
  size_t colon = trimmed.find(':');
  std::string browser = TrimUnicodeSpace(trimmed.substr(0, colon));
  for (char& c : browser) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool known = false;
  for (auto b : kBrowsers) known = known || browser == b;
  if (!known) return value;
  if (colon == std::string::npos) return browser;
  std::string profile = trimmed.substr(colon + 1);
  if (TrimUnicodeSpace(profile).empty()) return value;
  return browser + ":" + profile;
}

}  // namespace

std::string TrimUnicodeSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    auto [c, n] = Decode(text, start);
    if (!IsUnicodeSpace(c)) break;
    start += n;
  }
  size_t end = start;
  for (size_t i = start; i < text.size();) {
    auto [c, n] = Decode(text, i);
    i += n;
    if (!IsUnicodeSpace(c)) end = i;
  }
  return std::string(text.substr(start, end - start));
}

std::string UnicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [c, n] = Decode(text, i);
    if (c < 0) {
      out += text[i];
    } else {
      utf8proc_uint8_t buf[4];
      auto len = utf8proc_encode_char(utf8proc_tolower(c), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
    i += n;
  }
  return out;
}

std::string NormalizePath(std::string_view path, const std::string& home) {
  std::string p = ExpandTilde(TrimUnicodeSpace(path), home);
  if (platform::IsAbsPath(p)) p = platform::CleanPath(p);
  return p;
}

void NormExts(core::List<std::string>& list) {
  for (std::string& entry : list) {
    std::string e = TrimUnicodeSpace(entry);
    size_t dots = e.find_first_not_of('.');
    e.erase(0, dots == std::string::npos ? e.size() : dots);
    entry = UnicodeLower(e);
  }
}

void LowerAll(core::List<std::string>& list) {
  for (std::string& entry : list) entry = UnicodeLower(TrimUnicodeSpace(entry));
}

void Normalize(core::Settings& s, const std::string& home) {
  auto path = [&](std::string& p) { p = NormalizePath(p, home); };
  s.version = core::kSettingsVersion;
  path(s.downloads.default_dir);
  path(s.downloads.temp_dir);
  path(s.network.custom_ca_file);
  path(s.security.av_scan.command);
  path(s.media.yt_dlp_path);
  path(s.media.ffmpeg_path);
  s.media.cookies_from_browser = NormalizeCookieSource(s.media.cookies_from_browser);
  path(s.plugins.dir);
  for (core::Category& c : s.organize.categories) {
    path(c.dir);
    NormExts(c.extensions);
    LowerAll(c.mime_types);
  }
  for (core::Rule& r : s.organize.rules) {
    NormExts(r.match.extensions);
    LowerAll(r.match.domains);
    LowerAll(r.match.mime_types);
    path(r.actions.dir);
  }
  for (core::WatchFolder& w : s.automation.folder_watch) {
    path(w.path);
    path(w.dir);
  }
  for (core::CommandSpec& c : s.automation.allowed_commands) path(c.path);
  NormExts(s.browser.file_types);
  LowerAll(s.browser.excluded_sites);
  for (std::string& scheme : s.security.allowed_schemes) {
    scheme = UnicodeLower(TrimUnicodeSpace(scheme));
    if (!scheme.empty() && scheme.back() == ':') scheme.pop_back();
  }
  LowerAll(s.network.proxy.bypass);
  if (!s.bandwidth.per_host.empty()) {
    // Keys that become equal collapse; the one that sorted first before normalization wins.
    std::map<std::string, int64_t> keyed;
    for (const auto& [key, value] : s.bandwidth.per_host) {
      keyed.emplace(UnicodeLower(TrimUnicodeSpace(key)), value);
    }
    s.bandwidth.per_host = std::move(keyed);
  }
}

}  // namespace dovrik::config
