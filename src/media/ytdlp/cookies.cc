/*
 * Turns cookies, given either as a Cookie header value or as a whole cookie file, into a
 * tab-separated cookie file limited to one site, and puts it on disk for its owner alone.
 * WriteCookieFile gets the text from NetscapeCookies, which either filters an existing file
 * through SiteCookies or builds fresh lines from name=value pairs. Both ways take the site from
 * CookieDomain and compare normalized hosts. The functions share no mutable state; what outlives a
 * call is the file, which RemoveStaleCookies finds again by its name.
 */
#include "media/ytdlp/cookies.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/host.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/public_suffix.h"
#include "platform/sys_error.h"

namespace dovrik::media::ytdlp {

namespace {

using core::ErrorKind;

constexpr size_t kMaxCookies = 1 << 20;
constexpr std::string_view kHeader = "# Netscape HTTP Cookie File\n";
constexpr std::string_view kHttpOnly = "#HttpOnly_";
// WriteCookieFile and RemoveStaleCookies share this prefix and the suffix below: after a change to
// either, files written under the old name are no longer found.
constexpr std::string_view kPrefix = ".dovrik-cookies-";
constexpr std::string_view kSuffix = ".txt";

std::string HostOf(std::string_view host) {
  return core::NormalizeHost(host);
}

// Keeps empty parts, so "a;;b" gives three views and an empty text gives one. The field counts
// below rely on that: a cookie with an empty value still has its seventh field. The views point
// into s and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    out.push_back(
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The line without a trailing CR and a leading "#HttpOnly_"; empty for blanks and comments.
std::string_view DataLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The prefix has to go before the '#' test below, or HttpOnly cookies would be dropped as
  // comments.
  if (line.starts_with(kHttpOnly)) line.remove_prefix(kHttpOnly.size());
  if (core::TrimUnicodeSpace(line).empty() || line.starts_with('#')) return {};
  return line;
}

}  // namespace

std::pair<std::string, std::string> CookieDomain(std::string_view raw) {
  std::string host = HostOf(raw);
  if (host.find('.') != std::string::npos) {
    std::string reg = platform::RegistrableDomain(host);
    if (!reg.empty()) return {"." + reg, "TRUE"};
  }
  return {host, "FALSE"};
}

bool IsNetscape(std::string_view text) {
  if (text.starts_with("# Netscape HTTP Cookie File") || text.starts_with("# HTTP Cookie File")) {
    return true;
  }
  bool any = false;
  for (std::string_view line : Split(text, '\n')) {
    std::string_view data = DataLine(line);
    if (data.empty()) continue;
    // One data line with another count settles it: the header value "a=1; b=2" is a single field
    // and ends here.
    if (Split(data, '\t').size() != 7) return false;
    any = true;
  }
  return any;
}

std::string SiteCookies(std::string_view text, std::string_view raw_host) {
  std::string host = HostOf(raw_host);
  auto [domain, flag] = CookieDomain(host);
  if (domain.starts_with('.')) domain.erase(0, 1);
  std::string out(kHeader);
  for (std::string_view line : Split(text, '\n')) {
    // The copied line loses just its CR. DataLine narrows its own view, so the "#HttpOnly_" mark
    // survives in the output.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view data = DataLine(line);
    if (data.empty()) continue;
    auto fields = Split(data, '\t');
    if (fields.size() != 7) continue;
    std::string cd = core::NormalizeHost(fields[0]);
    if (cd.starts_with('.')) cd.erase(0, 1);
    bool keep = flag == "TRUE" ? (cd == domain || cd.ends_with("." + domain)) : cd == host;
    if (keep) {
      out.append(line);
      out += '\n';
    }
  }
  return out;
}

core::Result<std::string> NetscapeCookies(std::string_view page_url, std::string_view cookies,
                                          core::Time now) {
  std::string_view text = core::TrimUnicodeSpace(cookies);
  if (text.size() > kMaxCookies)
    return core::Fail(core::InvalidError("cookies", "cookies too large"));
  auto url = core::ParseURL(page_url);
  if (!url.has_value() || url->Hostname().empty()) {
    return core::Fail(core::InvalidError("url", "invalid URL"));
  }
  std::string host = HostOf(url->Hostname());
  if (IsNetscape(text)) return SiteCookies(text, host);

  auto [domain, flag] = CookieDomain(host);
  std::string secure = url->scheme == "https" ? "TRUE" : "FALSE";
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                    (now + std::chrono::hours(24)).time_since_epoch())
                    .count();
  std::string out(kHeader);
  for (std::string_view piece : Split(text, ';')) {
    piece = core::TrimUnicodeSpace(piece);
    // The first '=' ends the name, so "b = x=y" gives the name b and the value x=y.
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = core::TrimUnicodeSpace(piece.substr(0, eq));
    std::string_view value = core::TrimUnicodeSpace(piece.substr(eq + 1));
    // A tab or line break would add a field or a line to the file, so such a pair is skipped and
    // the rest go on.
    if (name.empty() || name.find_first_of("\t\r\n ;=") != std::string_view::npos ||
        value.find_first_of("\t\r\n") != std::string_view::npos) {
      continue;
    }
    // A __Host- cookie belongs to one exact host, so it must not get the widened domain.
    bool host_only = name.starts_with("__Host-");
    out += fmt::format("{}\t{}\t/\t{}\t{}\t{}\t{}\n", host_only ? host : domain,
                       host_only ? "FALSE" : flag, secure, expiry, name, value);
  }
  return out;
}

core::Result<std::string> WriteCookieFile(const std::string& dir, std::string_view page_url,
                                          std::string_view cookies) {
  // Validation comes first, so a refused URL or an oversized text creates no file.
  auto content = NetscapeCookies(page_url, cookies, std::chrono::system_clock::now());
  if (!content.has_value()) return core::Fail(content.error());
  // mkostemps overwrites the six X in place, so from then on path holds the real name that unlink
  // and the caller need.
  std::string path = dir + "/" + std::string(kPrefix) + "XXXXXX" + std::string(kSuffix);
  // mkostemps creates the file exclusively with mode 0600 before anything is written.
  int fd = ::mkostemps(path.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
  if (fd < 0) {
    return core::Fail(core::NewError(ErrorKind::kIO, "write", "cannot create the cookie file",
                                     platform::Errno("create", path)));
  }
  auto fail = [&](core::Error cause) {
    ::unlink(path.c_str());
    return core::Fail(
        core::NewError(ErrorKind::kIO, "write", "cannot write the cookie file", std::move(cause)));
  };
  if (::fchmod(fd, 0600) != 0) {
    // Read before close, which may change errno.
    core::Error err = platform::Errno("chmod", path);
    ::close(fd);
    return fail(err);
  }
  std::string_view rest = *content;
  // write may take just a part, so the rest is offered again. Zero counts as a failure, since
  // repeating it could loop forever.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      core::Error err = platform::Errno("write", path);
      ::close(fd);
      return fail(err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return fail(platform::Errno("close", path));
  return path;
}

// Goes by name and type, not by age, so call it while no yt-dlp run still needs a cookie file in
// dir.
void RemoveStaleCookies(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
        name.size() < kPrefix.size() + kSuffix.size()) {
      continue;
    }
    struct stat st;
    // Looks at a link itself and not at its target, so a link with a matching name is not a
    // regular file and stays.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dfd, e->d_name, 0);
    }
  }
  ::closedir(d);
}

}  // namespace dovrik::media::ytdlp
