#include "importer/internal/normalize.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/chars.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/http.h"
#include "core/requests.h"
#include "core/text.h"
#include "core/url_password.h"
#include "importer/internal/item.h"
#include "integrity/algo.h"
#include "security/safe_path.h"
#include "security/validate_url.h"

namespace dovrik::importer {
namespace {

const std::vector<std::string>& ImportSchemes() {
  static const std::vector<std::string> list = {
      "http", "https", "ftp", "ftps", "sftp", "magnet", "webdav", "webdavs", "dav", "davs", "s3"};
  return list;
}

const std::vector<std::string>& BaseSchemes() {
  static const std::vector<std::string> list = {"http",   "https",   "ftp", "ftps",
                                                "webdav", "webdavs", "dav", "davs"};
  return list;
}

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "webdav" || scheme == "dav") return "80";
  if (scheme == "https" || scheme == "webdavs" || scheme == "davs") return "443";
  if (scheme == "ftp") return "21";
  if (scheme == "sftp") return "22";
  return {};
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '.' && c != '-') return 0;
  }
  return 0;
}

// A validation error's own message, so the builder's prefix is not followed by a field name.
core::Error PlainMessageError(const core::Error& err) {
  if (auto v = core::As<core::ValidationError>(err)) return core::Error::New(v->message);
  return err;
}

bool IsControl(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(text, i, r);
    if (n == 0) {
      ++i;  // a stray byte is no control character; the name checks judge it
      continue;
    }
    if (IsControl(r)) return true;
    i += n;
  }
  return false;
}

std::string_view HexLenAlgo(std::string_view value) {
  if (!std::all_of(value.begin(), value.end(), [](char c) {
        return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return {};
  }
  switch (value.size()) {
    case 32:
      return "md5";
    case 40:
      return "sha1";
    case 64:
      return "sha256";
    case 96:
      return "sha384";
    case 128:
      return "sha512";
    default:
      return {};
  }
}

}  // namespace

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         core::EqualFoldAscii(text.substr(0, prefix.size()), prefix);
}

std::string SchemeOf(std::string_view text) {
  size_t n = SchemeLength(text);
  return n == 0 ? std::string() : core::AsciiLower(text.substr(0, n));
}

bool HasScheme(std::string_view text) { return SchemeLength(text) > 0; }

bool LooksLikeURL(std::string_view text) {
  text = core::TrimSpace(text);
  if (text.empty()) return false;
  if (StartsWithFold(text, "magnet:?") || StartsWithFold(text, "www.")) return true;
  return HasScheme(text) && text.find("://") != std::string_view::npos;
}

bool IsImportScheme(std::string_view scheme) {
  const auto& list = ImportSchemes();
  return std::find(list.begin(), list.end(), scheme) != list.end();
}

std::optional<core::URL> ParseBase(std::string_view text) {
  text = core::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  auto url = security::ValidateURL(text, BaseSchemes());
  if (!url) return std::nullopt;
  return *std::move(url);
}

core::Result<std::string> NormalizeURL(std::string_view raw, const core::URL* base) {
  std::string text(core::TrimSpace(raw));
  if (text.empty()) return core::Fail(core::Error::New("empty URL"));
  bool magnet = StartsWithFold(text, "magnet:");
  if (!magnet) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
      if (c == ' ') {
        escaped += "%20";
      } else {
        escaped += c;
      }
    }
    text = std::move(escaped);
  }
  if (StartsWithFold(text, "www.")) {
    text.insert(0, "https://");
  } else if (!HasScheme(text)) {
    if (base == nullptr) return core::Fail(core::Error::New("relative URL without a base URL"));
    auto ref = core::ParseURL(text);
    if (!ref) return core::Fail(core::Error::New("malformed URL"));
    text = base->ResolveReference(*ref).String();
  }
  auto valid = security::ValidateURL(text, ImportSchemes());
  if (!valid) return core::Fail(PlainMessageError(valid.error()));
  core::URL url = *std::move(valid);
  if (url.scheme == "magnet") return url.String();
  url.fragment.clear();
  url.raw_fragment.clear();
  std::string_view port = DefaultPort(url.scheme);
  if (!port.empty() && url.Port() == port) {
    std::string suffix = std::string(":").append(port);
    if (url.host.ends_with(suffix)) url.host.resize(url.host.size() - suffix.size());
    if (url.raw_host.ends_with(suffix)) url.raw_host.resize(url.raw_host.size() - suffix.size());
  }
  if ((url.scheme == "http" || url.scheme == "https") && url.path.empty() && url.raw_path.empty() &&
      url.opaque.empty()) {
    url.path = "/";
  }
  return url.String();
}

std::string StripUserPassword(std::string_view url) {
  if (url.empty() || url.find('@') == std::string_view::npos) return std::string(url);
  return core::StripURLPassword(url);
}

std::string CleanName(std::string_view text) {
  text = core::TrimSpace(text);
  if (text.empty()) return {};
  return security::SanitizeFilename(text);
}

core::Result<std::string> CleanDir(std::string_view raw) {
  std::string_view text = core::TrimSpace(raw);
  if (text.empty()) return std::string();
  if (text.size() > 4096) return core::Fail(core::Error::New("directory path is too long"));
  if (HasControl(text))
    return core::Fail(core::Error::New("directory contains control characters"));
  if (text.front() == '/') return core::CleanFilePath(text);
  if (text.front() == '\\' || (text.size() >= 2 && text[1] == ':')) {
    return core::Fail(core::Error::New("absolute directory of another operating system"));
  }
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return core::Fail(core::Error::New("directory may not contain \"..\""));
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

core::Result<std::optional<core::Checksum>> ParseChecksum(std::string_view raw,
                                                          std::string_view given_algo) {
  std::string_view value = core::TrimSpace(raw);
  if (value.empty()) return std::optional<core::Checksum>();
  std::string algo(given_algo);
  size_t sep = value.find_first_of("=: ");
  if (sep != std::string_view::npos && sep > 0) {
    auto [name, known] = integrity::NormalizeAlgo(value.substr(0, sep));
    if (known) {
      algo = name;
      value = core::TrimSpace(value.substr(sep + 1));
    }
  }
  if (core::TrimSpace(algo).empty()) {
    algo = HexLenAlgo(value);
    if (algo.empty()) return core::Fail(core::Error::New("cannot infer the checksum algorithm"));
  }
  auto [canonical, known] = integrity::NormalizeAlgo(algo);
  if (!known) {
    return core::Fail(
        core::Errorf("unsupported checksum algorithm {}", core::Quote(TruncateText(algo, 32))));
  }
  auto digest = integrity::NormalizeDigestValue(canonical, value);
  if (!digest) return core::Fail(core::Errorf("invalid {} checksum value", canonical));
  return std::optional<core::Checksum>(core::Checksum{.algo = canonical, .value = *digest});
}

core::Result<std::optional<core::Checksum>> NormalizeChecksum(
    const std::optional<core::Checksum>& sum) {
  if (!sum || (sum->algo.empty() && sum->value.empty())) return std::optional<core::Checksum>();
  return ParseChecksum(sum->value, sum->algo);
}

core::Result<Header> CheckHeader(std::string_view raw_name, std::string_view raw_value) {
  std::string_view name = core::TrimSpace(raw_name);
  std::string_view value = core::TrimSpace(raw_value);
  if (name.empty() || name.size() > 128 ||
      !std::all_of(name.begin(), name.end(), [](char c) { return core::IsTokenChar(c); })) {
    return core::Fail(core::Error::New("invalid header name"));
  }
  if (value.size() > 8192 ||
      value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return core::Fail(core::Error::New("invalid header value"));
  }
  std::string canonical = core::CanonicalHeaderKey(name);
  if (core::IsRefusedHeader(canonical)) {
    return core::Fail(core::Errorf("the {} header cannot be set", canonical));
  }
  return Header{.name = std::move(canonical), .value = std::string(value)};
}

core::Result<Header> ParseHeaderLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return core::Fail(core::Error::New("header must be \"Name: value\""));
  }
  return CheckHeader(line.substr(0, colon), line.substr(colon + 1));
}

}  // namespace dovrik::importer
