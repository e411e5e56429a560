// SSH public keys as the host-key checks see them (algorithm name and wire encoding), their
// SHA256 fingerprints, the refusal of a presented key (HostKeyError) and the host forms of
// known_hosts files. Plain values and pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace dovrik::sftpdl {

struct PublicKey {
  std::string type;  // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
  std::string blob;  // the SSH wire encoding

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The key of an SSH wire encoding; its type is the encoding's first string. Fails on a blob that
// does not hold one.
core::Result<PublicKey> KeyFromBlob(std::string blob);

// One line of the OpenSSH public-key form: optional options, key type, base64 key, optional
// comment. Fails when no type and base64 key that agree are found.
core::Result<PublicKey> ParseAuthorizedKey(std::string_view line);

// "SHA256:" and the unpadded base64 of the SHA-256 of the wire encoding.
std::string Fingerprint(const PublicKey& key);

// The trimmed text with "SHA256:" in that case and trailing "=" removed, and whether it is a
// fingerprint at all (the prefix in any case, something after it).
std::pair<std::string, bool> NormalizeFingerprint(std::string_view text);
// Both valid and equal after normalisation (base64 compared with case).
bool FingerprintEqual(std::string_view a, std::string_view b);

// The known_hosts form of "host:port": the bare host for port 22, else "[host]:port".
std::string NormalizeHost(std::string_view addr);
// The host and port of "host:port" or "[host]:port"; nullopt when the text has no port.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// "host:port" for the host text a user gives to trust a key: trimmed, a port from 1 to 65535,
// ":22" when none, brackets around a host holding ":". Errors "empty host", "invalid port".
core::Result<std::string> HostPort(std::string_view text);

enum class HostKeyStatus { kUnknown, kChanged, kRevoked, kMismatch };
std::string_view StatusName(HostKeyStatus status);  // "unknown", "changed", ...

// A presented host key refused by the checks. Its fields go into task metadata.
struct HostKeyError final : core::ErrorDetail {
  std::string host;  // normalised
  std::string key_type;
  std::string fingerprint;
  HostKeyStatus status = HostKeyStatus::kUnknown;

  std::string Message() const override;
};
core::Error NewHostKeyError(std::string host, std::string key_type, std::string fingerprint,
                            HostKeyStatus status);

}  // namespace dovrik::sftpdl
