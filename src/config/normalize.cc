/*
 * Brings a settings value into one canonical form in place, so that later comparisons need not
 * care about spelling. Normalize walks the sections and hands each member to a small helper for
 * paths, extensions, lower-cased lists or shown names. Nothing here reports an error: a value that
 * makes no sense is only tidied and passed on.
 */
#include "config/normalize.h"

#include <map>

#include "config/paths.h"
#include "config/unicode_text.h"
#include "core/cookie_source.h"
#include "core/file_path.h"
#include "core/text.h"

namespace dovrik::config {

// Trimming comes first, since " ~/x" would not be seen as a tilde path. A relative path is not
// cleaned: "tmp/../x" stays as it is.
std::string NormalizePath(std::string_view path, const std::string& home) {
  std::string p = ExpandTilde(std::string(core::TrimUnicodeSpace(path)), home);
  if (core::IsAbsFilePath(p)) p = core::CleanFilePath(p);
  return p;
}

void NormExts(core::List<std::string>& list) {
  for (std::string& entry : list) {
    std::string e = std::string(core::TrimUnicodeSpace(entry));
    // Only leading dots go, so "..Tar.GZ" becomes "tar.gz"; an entry of nothing but dots becomes
    // empty.
    size_t dots = e.find_first_not_of('.');
    e.erase(0, dots == std::string::npos ? e.size() : dots);
    entry = ToLowerUnicode(e);
  }
}

void LowerAll(core::List<std::string>& list) {
  for (std::string& entry : list) entry = ToLowerUnicode(core::TrimUnicodeSpace(entry));
}

// A name shown in lists without what a file name drops, so that no bidirectional control
// reorders what stands beside it.
void ShownName(std::string& name) {
  // Printable ASCII holds no invisible rune, so such a name is returned unchanged.
  bool clean = true;
  for (unsigned char c : name) clean = clean && c >= 0x20 && c < 0x7F;
  if (clean) return;
  // The trim follows the removal because dropping an invisible rune at the end can expose a space
  // before it.
  name = core::TrimUnicodeSpace(
      core::KeepRunes(name, [](char32_t r) { return !core::IsInvisibleRune(r); }));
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
  s.media.cookies_from_browser = core::NormalizeCookiesFromBrowser(s.media.cookies_from_browser);
  path(s.plugins.dir);
  for (core::Category& c : s.organize.categories) {
    ShownName(c.name);
    path(c.dir);
    NormExts(c.extensions);
    LowerAll(c.mime_types);
  }
  for (core::Rule& r : s.organize.rules) {
    ShownName(r.actions.category);
    for (std::string& tag : r.actions.tags) ShownName(tag);
    NormExts(r.match.extensions);
    LowerAll(r.match.domains);
    LowerAll(r.match.mime_types);
    path(r.actions.dir);
    if (r.actions.rename_template.empty()) r.actions.rename_dialect.clear();
  }
  for (core::WatchFolder& w : s.automation.folder_watch) {
    path(w.path);
    path(w.dir);
  }
  for (core::CommandSpec& c : s.automation.allowed_commands) path(c.path);
  NormExts(s.browser.file_types);
  LowerAll(s.browser.excluded_sites);
  for (std::string& scheme : s.security.allowed_schemes) {
    scheme = ToLowerUnicode(core::TrimUnicodeSpace(scheme));
    // At most one colon is taken: "FTP:" gives "ftp", but "a::" gives "a:".
    if (!scheme.empty() && scheme.back() == ':') scheme.pop_back();
  }
  LowerAll(s.network.proxy.bypass);
  if (!s.bandwidth.per_host.empty()) {
    // Keys that become equal collapse; the one that sorted first before normalization wins.
    std::map<std::string, int64_t> keyed;
    // The map is walked in byte order and emplace never overwrites. With "B.net" at 5 and "b.net"
    // at 7, the upper-case key comes first and 5 is kept.
    for (const auto& [key, value] : s.bandwidth.per_host) {
      keyed.emplace(ToLowerUnicode(core::TrimUnicodeSpace(key)), value);
    }
    s.bandwidth.per_host = std::move(keyed);
  }
}

}  // namespace dovrik::config
