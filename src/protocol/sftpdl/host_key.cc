#include "protocol/sftpdl/host_key.h"

#include <openssl/sha.h>

#include <charconv>

#include "core/text.h"
#include "protocol/sftpdl/internal/wire.h"

namespace dovrik::sftpdl {

namespace {

bool ReadString(std::string_view& in, std::string_view& out) {
  if (in.size() < 4) return false;
  uint32_t len = internal::ReadUint32(in.data());
  if (len > in.size() - 4) return false;
  out = in.substr(4, len);
  in.remove_prefix(4 + len);
  return true;
}

bool ValidTypeName(std::string_view type) {
  if (type.empty() || type.size() > 64) return false;
  for (char c : type) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::string TrimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

}  // namespace

core::Result<PublicKey> KeyFromBlob(std::string blob) {
  std::string_view in(blob);
  std::string_view type;
  if (!ReadString(in, type) || !ValidTypeName(type) || in.empty()) {
    return core::Fail(core::Error::New("not an SSH public key encoding"));
  }
  PublicKey key{.type = std::string(type), .blob = {}};
  key.blob = std::move(blob);
  return key;
}

core::Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  std::vector<std::string_view> fields;
  std::string_view rest = core::TrimSpace(line);
  while (!rest.empty()) {
    size_t end = rest.find_first_of(" \t");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest = core::TrimSpace(rest.substr(end));
  }
  // Options come first and may be anything, so the key is the first type followed by base64 that
  // encodes a key of that very type.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (!ValidTypeName(fields[i])) continue;
    auto blob = core::Base64Decode(fields[i + 1]);
    if (!blob) continue;
    auto key = KeyFromBlob(std::move(*blob));
    if (key && key->type == fields[i]) return key;
  }
  return core::Fail(core::Error::New("not an SSH public key line"));
}

std::string Fingerprint(const PublicKey& key) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size(), md);
  std::string b64 = core::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(md), sizeof(md)));
  return "SHA256:" + TrimRight(std::move(b64), '=');
}

std::pair<std::string, bool> NormalizeFingerprint(std::string_view text) {
  std::string t(core::TrimSpace(text));
  constexpr std::string_view kPrefix = "SHA256:";
  if (t.size() < kPrefix.size() || !core::EqualFoldAscii(t.substr(0, kPrefix.size()), kPrefix)) {
    return {t, false};
  }
  std::string rest = TrimRight(t.substr(kPrefix.size()), '=');
  if (rest.empty()) return {t, false};
  return {std::string(kPrefix) + rest, true};
}

bool FingerprintEqual(std::string_view a, std::string_view b) {
  auto [na, oka] = NormalizeFingerprint(a);
  auto [nb, okb] = NormalizeFingerprint(b);
  return oka && okb && na == nb;
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  if (addr.starts_with("[")) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

std::string NormalizeHost(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::string(addr);
  if (hp->second == "22") return hp->first;
  return "[" + hp->first + "]:" + hp->second;
}

core::Result<std::string> HostPort(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) return core::Fail(core::Error::New("empty host"));
  std::string host, port;
  if (auto hp = SplitHostPort(t)) {
    host = hp->first;
    port = hp->second;
    if (host.empty()) return core::Fail(core::Error::New("empty host"));
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
        value > 65535) {
      return core::Fail(core::Error::New("invalid port"));
    }
  } else {
    while (t.starts_with("[")) t.remove_prefix(1);
    while (t.ends_with("]")) t.remove_suffix(1);
    if (t.empty()) return core::Fail(core::Error::New("empty host"));
    host = std::string(t);
    port = "22";
  }
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string_view StatusName(HostKeyStatus status) {
  switch (status) {
    case HostKeyStatus::kChanged: return "changed";
    case HostKeyStatus::kRevoked: return "revoked";
    case HostKeyStatus::kMismatch: return "mismatch";
    default: return "unknown";
  }
}

std::string HostKeyError::Message() const {
  switch (status) {
    case HostKeyStatus::kChanged:
      return fmt::format(
          "SSH host key of {} has CHANGED (presented {} {}): possible man-in-the-middle attack, "
          "connection refused",
          host, key_type, fingerprint);
    case HostKeyStatus::kRevoked:
      return fmt::format("SSH host key of {} ({} {}) is revoked", host, key_type, fingerprint);
    case HostKeyStatus::kMismatch:
      return fmt::format("SSH host key of {} ({} {}) does not match the pinned fingerprint", host,
                         key_type, fingerprint);
    default:
      return fmt::format(
          "unknown SSH host key for {} ({} {}): verify the fingerprint and pin it to connect", host,
          key_type, fingerprint);
  }
}

core::Error NewHostKeyError(std::string host, std::string key_type, std::string fingerprint,
                            HostKeyStatus status) {
  auto e = std::make_shared<HostKeyError>();
  e->host = std::move(host);
  e->key_type = std::move(key_type);
  e->fingerprint = std::move(fingerprint);
  e->status = status;
  return core::Error(e);
}

}  // namespace dovrik::sftpdl
