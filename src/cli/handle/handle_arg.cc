/*
 * Classifies one argument string as a link, a show request or a file path, and refuses everything
 * else with an error. ParseHandleArg checks the raw text first, then picks a branch by scheme;
 * links, whether bare or wrapped in a dovrik address, all end in ValidateLink, and file URLs and
 * plain paths both end in ParseHandlePath. The kind of a file comes from its extension alone, so
 * whether it exists is left to IsRegularFile and to the later read. ValidateHandleArg runs the
 * same parser and adds that file check.
 */
#include "cli/handle/handle_arg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/file_path.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/sys_error.h"
#include "security/safe_path.h"
#include "security/validate_url.h"

namespace dovrik::handle {

namespace {

// Unrecognised dovrik parameters and actions are quoted at most this long in messages.
constexpr size_t kMaxQuoted = 32;

constexpr char kDovrikUsage[] = "invalid dovrik link: use dovrik://add?url=\u2026 or dovrik://show";

// Bytes from 0x80 up pass, so UTF-8 text outside ASCII is not mistaken for control characters.
bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// These Unicode characters are invisible but can change the order in which text is displayed, so a
// name or link could look different from what it is.
bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

bool HasControl(std::string_view text) {
  for (char c : text) {
    if (IsControlByte(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool HasBidiControl(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(text, i, r);
    if (n > 0 && IsBidiControl(r)) return true;
    // Moves at least one byte even when nothing was decoded; otherwise the loop would never end on
    // such input.
    i += n > 0 ? n : 1;
  }
  return false;
}

std::string QuoteCut(std::string_view text) {
  return core::Quote(core::CutUtf8(text, kMaxQuoted, core::kCutMark));
}

// The scheme of text in lower case: what precedes the first ':' when it is at least two
// characters, a letter first, then letters, digits, '+', '-' or '.'. Empty for none, so a drive
// letter is no scheme.
std::string SchemeOf(std::string_view text) {
  // "C:\a.txt" has its colon at index 1 and "./a:b.txt" starts with no letter, so both give an
  // empty scheme and are treated as paths; "Magnet:?xt=1" gives "magnet".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return {};
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return {};
  for (char c : text.substr(1, colon - 1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return core::AsciiLower(text.substr(0, colon));
}

core::Result<std::string> ParseName(std::string_view raw, const core::Settings& settings) {
  std::string_view name = core::TrimUnicodeSpace(raw);
  // Separators and dot names are refused before sanitizing, so "a/b" is an error and not a
  // silently altered name. The test runs on the trimmed text, which means a name of spaces counts
  // as empty.
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." ||
      name == ".." || HasControl(name) || HasBidiControl(name)) {
    return core::Fail(core::InvalidError("name", "invalid file name"));
  }
  int64_t max = settings.security.max_filename_length;
  // The setting is 64 bits wide and the callee takes an int; without the cap a value such as
  // 4294967301 could wrap to 5.
  return security::SanitizeFilename(name, max > INT_MAX ? INT_MAX : static_cast<int>(max));
}

core::Result<HandleArg> ParseDovrikAdd(const core::URL& url, const core::Settings& settings) {
  auto query = core::ParseQuery(url.raw_query);
  if (!query) return core::Fail(core::InvalidError("arg", "invalid dovrik link parameters"));
  std::vector<std::string> seen;
  for (const auto& [key, value] : query->Pairs()) {
    // Keys are compared exactly, so "URL" is unknown. Refusing unknown keys makes a misspelt
    // parameter visible instead of dropping it.
    if (key != "url" && key != "name") {
      return core::Fail(core::InvalidError("arg", "unknown dovrik parameter {}", QuoteCut(key)));
    }
    // Repeats are refused rather than resolved by taking the first or last, so "url=a&url=b" fails
    // with a count of 2.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return core::Fail(core::InvalidError("arg", "parameter {} given {} times", core::Quote(key),
                                           query->GetAll(key).size()));
    }
    seen.push_back(key);
  }
  std::string target = query->Get("url");
  if (target.empty())
    return core::Fail(core::InvalidError("url", "dovrik://add needs a url parameter"));
  // The inner link passes the same check as a bare one, so wrapping it in a dovrik address does
  // not widen the allowed schemes.
  auto link = ValidateLink(target, settings);
  if (!link) return core::Fail(link.error());
  HandleArg out{.kind = ArgKind::kLink, .link = std::move(*link)};
  // Presence is tested, not content: a link without a name leaves the field empty, while "name="
  // with no value is refused by ParseName.
  if (query->Has("name")) {
    auto name = ParseName(query->Get("name"), settings);
    if (!name) return core::Fail(name.error());
    out.name = std::move(*name);
  }
  return out;
}

// A path without a slash is returned whole; one that ends in a slash gives an empty name.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

core::Result<std::string> ProcessWorkingDir() {
  std::vector<char> buf(PATH_MAX);
  // getcwd fails when the path does not fit the buffer, and on success it ends the text with a
  // NUL, which the string built below relies on.
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return core::Fail(platform::Errno("getcwd", ""));
  }
  return std::string(buf.data());
}

core::Result<HandleArg> ParseHandleArg(std::string_view arg, const Getwd& getwd,
                                       const core::Settings& settings) {
  std::string_view text = core::TrimUnicodeSpace(arg);
  if (text.empty()) return core::Fail(core::InvalidError("arg", "empty argument"));
  // Measured after trimming, so surrounding spaces do not count towards the limit. The length test
  // precedes the two scans, which therefore run over bounded text.
  if (text.size() > kMaxHandleArg) {
    return core::Fail(core::InvalidError("arg", "longer than {} bytes", kMaxHandleArg));
  }
  if (HasControl(text)) return core::Fail(core::InvalidError("arg", "contains control characters"));
  if (HasBidiControl(text)) {
    return core::Fail(core::InvalidError("arg", "contains bidirectional control characters"));
  }
  const std::string scheme = SchemeOf(text);
  // The file and dovrik schemes are handled before ValidateLink, since neither is in kLinkSchemes
  // and both would be refused there.
  if (scheme == "file") {
    auto path = FileURLPath(text);
    if (!path) return core::Fail(path.error());
    return ParseHandlePath(*path, getwd);
  }
  if (scheme == "dovrik") return ParseDovrikURL(text, settings);
  if (scheme.empty()) return ParseHandlePath(text, getwd);
  auto link = ValidateLink(text, settings);
  if (!link) return core::Fail(link.error());
  return HandleArg{.kind = ArgKind::kLink, .link = std::move(*link)};
}

core::Result<std::string> ValidateLink(std::string_view link, const core::Settings& settings) {
  std::vector<std::string> schemes;
  // The outer loop runs over the handled schemes, so the result has their order and lower-case
  // spelling whatever the settings hold: {"HTTPS", "http", "sftp"} gives {"http", "https"}. The
  // break keeps a scheme listed twice in the settings from being added twice.
  for (std::string_view scheme : kLinkSchemes) {
    for (const std::string& allowed : settings.security.allowed_schemes) {
      if (core::EqualFoldAscii(scheme, allowed)) {
        schemes.emplace_back(scheme);
        break;
      }
    }
  }
  if (schemes.empty()) {
    return core::Fail(
        core::InvalidError("url", "no supported URL scheme is allowed by the settings"));
  }
  auto url = security::ValidateURL(link, schemes);
  // The message is passed as an argument and not as the format, so braces in it are not read as
  // placeholders.
  if (!url) return core::Fail(core::InvalidError("url", "{}", url.error().Message()));
  if (url->user)
    return core::Fail(core::InvalidError("url", "credentials in links are not accepted"));
  return url->String();
}

core::Result<HandleArg> ParseDovrikURL(std::string_view link, const core::Settings& settings) {
  auto url = core::ParseURL(link);
  if (!url) return core::Fail(core::InvalidError("arg", "invalid dovrik link"));
  // A ':' in the host is a port (or an address literal, no action either).
  if (url->omit_host || !url->opaque.empty() || url->user || !url->fragment.empty() ||
      url->host.find(':') != std::string::npos) {
    return core::Fail(core::InvalidError("arg", kDovrikUsage));
  }
  if (!url->path.empty() && url->path != "/") {
    return core::Fail(core::InvalidError("arg", "invalid dovrik link path"));
  }
  // The action sits where a URL has its host. It is compared in lower case, but an unknown one is
  // quoted below as it was written.
  const std::string action = core::AsciiLower(url->host);
  if (action == "show") {
    if (!url->raw_query.empty()) {
      return core::Fail(core::InvalidError("arg", "dovrik://show takes no parameter"));
    }
    return HandleArg{.kind = ArgKind::kShow};
  }
  if (action == "add") return ParseDovrikAdd(*url, settings);
  return core::Fail(core::InvalidError("arg", "unknown dovrik action {}", QuoteCut(url->host)));
}

core::Result<std::string> FileURLPath(std::string_view link) {
  auto url = core::ParseURL(link);
  // "file:name" has no path at all.
  if (!url || url->scheme != "file" || !url->opaque.empty()) {
    return core::Fail(core::InvalidError("arg", "invalid file URL"));
  }
  if (!url->host.empty() && !core::EqualFoldAscii(url->host, "localhost")) {
    return core::Fail(core::InvalidError("arg", "only local files are accepted"));
  }
  if (!url->raw_query.empty() || url->force_query || !url->fragment.empty() || url->user) {
    return core::Fail(core::InvalidError("arg", "invalid file URL"));
  }
  return url->path;
}

core::Result<HandleArg> ParseHandlePath(std::string_view path, const Getwd& getwd) {
  // The control check in ParseHandleArg sees a file URL still encoded, so "%00" becomes a NUL only
  // after decoding. The C calls that later take the path would stop at it and use a shorter name.
  if (path.find('\0') != std::string_view::npos) {
    return core::Fail(core::InvalidError("arg", "invalid path"));
  }
  std::string full(path);
  if (!core::IsAbsFilePath(full)) {
    // getwd is called only for a relative path, so an absolute one works even when the working
    // directory is gone. An empty function, an error and an empty result all end in the same
    // refusal.
    auto wd = getwd ? getwd() : core::Result<std::string>(std::string());
    if (!wd || wd->empty()) {
      return core::Fail(core::InvalidError("arg", "relative path without a working directory"));
    }
    full = core::JoinFilePath(*wd, full);
  }
  HandleArg out{.path = core::CleanFilePath(full)};
  const std::string base = BaseName(out.path);
  // The last dot of the base name decides: "a.torrent.txt" is a link list, and "x.txt/readme" has
  // no extension because the folder's dot is not looked at. The path itself keeps its case, so
  // "A.TXT" is recognised and still opened under that name.
  size_t dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : core::AsciiLower(base.substr(dot));
  if (ext == ".torrent") {
    out.kind = ArgKind::kTorrent;
  } else if (ext == ".metalink" || ext == ".meta4") {
    out.kind = ArgKind::kMetalink;
  } else if (ext == ".txt") {
    out.kind = ArgKind::kLinkList;
  } else {
    // Text without a scheme also lands here, for instance "example.com/x", which is why the
    // message lists links as well as files.
    return core::Fail(core::InvalidError(
        "arg",
        "unsupported argument: expected a magnet:, dovrik: or http(s) link, or a .torrent, "
        ".metalink, .meta4 or .txt file"));
  }
  return out;
}

core::Result<bool> IsRegularFile(const std::string& path) {
  struct stat st {};
  // The error is built directly after the failed call, before another call can change errno.
  if (::stat(path.c_str(), &st) != 0) return core::Fail(platform::Errno("stat", path));
  return S_ISREG(st.st_mode);
}

core::Result<void> ValidateHandleArg(std::string_view arg) {
  core::Settings settings = core::DefaultSettings("");
  // Overrides the allowed schemes with the full list, so a link accepted here may still be refused
  // by Handle when the user's settings are narrower.
  settings.security.allowed_schemes =
      core::List<std::string>(kLinkSchemes.begin(), kLinkSchemes.end());
  auto parsed = ParseHandleArg(arg, ProcessWorkingDir, settings);
  if (!parsed) return core::Fail(parsed.error());
  if (parsed->kind == ArgKind::kLink || parsed->kind == ArgKind::kShow) return {};
  auto regular = IsRegularFile(parsed->path);
  if (!regular) return core::Fail(FileError(parsed->path, regular.error()));
  if (!*regular) {
    return core::Fail(
        core::InvalidError("file", "{} is not a regular file", BaseName(parsed->path)));
  }
  return {};
}

core::Error FileError(const std::string& path, const core::Error& cause) {
  // A path through a file that is no folder is as missing as an absent one.
  if (platform::IsNotExist(cause) || platform::ErrnoOf(cause) == ENOTDIR) {
    return core::Annotate(core::ErrNotFound, fmt::format("{} does not exist", path));
  }
  return core::InvalidError("file", "{} cannot be read: {}", BaseName(path), cause.Message());
}

}  // namespace dovrik::handle
