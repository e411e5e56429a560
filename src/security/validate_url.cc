#include "security/validate_url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "core/errors.h"
#include "core/host.h"
#include "core/text.h"
#include "security/internal/chars.h"

namespace dovrik::security {

namespace {

constexpr size_t kMaxURLBytes = 16384;
constexpr size_t kMaxHostName = 253;

constexpr std::array<std::string_view, 11> kDefaultSchemes = {
    "http", "https", "ftp", "ftps", "sftp", "magnet", "webdav", "webdavs", "dav", "davs", "s3"};
constexpr std::array<std::string_view, 11> kHierarchical = {
    "http", "https", "ftp", "ftps", "sftp", "scp", "webdav", "webdavs", "dav", "davs", "s3"};

core::Error RefuseError(std::string_view message) {
  return core::InvalidError("url", "{}", message);
}

bool IsSpaceOrControl(char32_t c) {
  return internal::IsUnicodeSpace(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool Contains(std::span<const std::string_view> list, std::string_view s) {
  for (std::string_view x : list) {
    if (x == s) return true;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> DefaultAllowedSchemes() { return kDefaultSchemes; }

core::Result<std::string> NormalizeHost(std::string_view raw) {
  std::string host(raw);
  if (core::IsIPLiteral(host)) return core::AsciiLower(host);
  if (size_t pct = host.find('%'); pct != std::string::npos) {
    if (pct > 0 && core::IsIPLiteral(host.substr(0, pct))) return host;
    return core::Fail(RefuseError("invalid host name"));
  }
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (!ascii) {
    uint8_t* out = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), &out,
                            IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
    std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(out, &idn2_free);
    if (rc != IDN2_OK || out == nullptr || out[0] == 0) {
      return core::Fail(RefuseError("invalid internationalized host name"));
    }
    return core::AsciiLower(reinterpret_cast<const char*>(out));
  }
  std::string lower = core::AsciiLower(host);
  for (char c : lower) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return core::Fail(RefuseError("invalid character in host name"));
  }
  if (lower.size() > kMaxHostName) return core::Fail(RefuseError("host name too long"));
  return lower;
}

core::Result<core::URL> ValidateURL(std::string_view raw, std::span<const std::string> allowed) {
  std::string_view text = core::TrimUnicodeSpace(raw);
  if (text.empty()) return core::Fail(RefuseError("URL is empty"));
  if (text.size() > kMaxURLBytes) {
    return core::Fail(core::InvalidError("url", "URL is longer than {} bytes", kMaxURLBytes));
  }
  if (!core::ValidUtf8(text)) return core::Fail(RefuseError("URL is not valid UTF-8"));
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t n = internal::DecodeRune(text, i, c);
    if (IsSpaceOrControl(c))
      return core::Fail(RefuseError("URL contains spaces or control characters"));
    if (internal::IsInvisible(c)) {
      return core::Fail(RefuseError("URL contains invisible or bidirectional control characters"));
    }
    i += n;
  }
  auto parsed = core::ParseURL(text);
  if (!parsed) return core::Fail(RefuseError("malformed URL"));
  core::URL u = std::move(*parsed);
  std::string scheme = core::AsciiLower(u.scheme);
  if (scheme.empty()) return core::Fail(RefuseError("URL has no scheme (expected e.g. https://)"));
  bool ok = false;
  if (allowed.empty()) {
    ok = Contains(kDefaultSchemes, scheme);
  } else {
    for (const std::string& s : allowed) ok = ok || core::EqualFoldAscii(s, scheme);
  }
  if (!ok)
    return core::Fail(core::InvalidError("url", "scheme {} is not allowed", core::Quote(scheme)));
  u.scheme = scheme;

  if (scheme == "magnet") {
    if (u.opaque.empty() && u.raw_query.empty())
      return core::Fail(RefuseError("malformed magnet link"));
    auto query = core::ParseQuery(u.raw_query);
    if (!query) return core::Fail(RefuseError("malformed magnet link"));
    if (!query->Has("xt")) {
      return core::Fail(RefuseError("magnet link has no xt (exact topic) parameter"));
    }
    return u;
  }
  if (!Contains(kHierarchical, scheme)) return u;

  if (!u.opaque.empty()) {
    return core::Fail(
        core::InvalidError("url", "URL must be hierarchical ({}://host/...)", scheme));
  }
  std::string name = u.host;
  std::string port;
  bool has_port = false;
  if (size_t colon = name.rfind(':'); colon != std::string::npos) {
    std::string_view rest = std::string_view(name).substr(colon + 1);
    if (rest.find_first_not_of("0123456789") == std::string_view::npos) {
      has_port = true;
      port = rest;
      name.resize(colon);
    }
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) return core::Fail(RefuseError("URL has no host"));
  if (has_port && !port.empty()) {
    std::string_view digits = port;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    long value = digits.size() <= 5 ? std::stol(std::string(digits)) : 0;
    if (value < 1 || value > 65535) return core::Fail(RefuseError("invalid port"));
  }
  auto normalized = NormalizeHost(name);
  if (!normalized) return core::Fail(normalized.error());
  if (*normalized != name) {
    std::string host =
        normalized->find(':') != std::string::npos ? "[" + *normalized + "]" : *normalized;
    if (has_port) host += ":" + port;
    u.host = host;
    u.raw_host.clear();
  }
  return u;
}

}  // namespace dovrik::security
