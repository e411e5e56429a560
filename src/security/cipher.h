// The secret cipher: AES-256-GCM sealing of small secrets into self-describing blobs
// (version byte 1, a fresh random 12-byte nonce, the ciphertext and its 16-byte tag), each bound to
// its purpose by a fixed label given to GCM as additional data. Cipher seals task secrets for the
// task store; the vault seals its files with the same routine under another label.
//
// Thread-safety: a built Aead or Cipher is immutable; Seal and Open may run on any number of
// threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_fwd.h"
#include "core/services.h"

namespace dovrik::security {

class Vault;

// The labels are part of every stored blob: they never change.
inline constexpr std::string_view kTaskSecretsLabel = "dovrik secret-cipher v1";  // 23 bytes
inline constexpr std::string_view kVaultFileLabel = "dovrik vault-file v1";       // 20 bytes

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kBlobOverhead = 1 + kNonceSize + kTagSize;

// "security: cannot decrypt data (wrong key or corrupted data)", the one refusal of every opening.
extern const core::Error ErrDecrypt;
// "security: cipher has no key".
extern const core::Error ErrNoKey;

// AES-256-GCM keyed once. Blobs are plain byte strings.
class Aead {
 public:
  // Fails with "security: key must be 32 bytes, got <n>" for another key length.
  [[nodiscard]] static core::Result<Aead> New(std::string_view key);

  // 1 ‖ nonce ‖ ciphertext+tag with label as additional data. Fails with "security: random nonce:
  // ..." when the random source fails.
  [[nodiscard]] core::Result<std::string> Seal(std::string_view plain,
                                               std::string_view label) const;
  // The plain text of a blob sealed under this key and label; ErrDecrypt for anything else.
  [[nodiscard]] core::Result<std::string> Open(std::string_view blob, std::string_view label) const;

 private:
  explicit Aead(std::string_view key) : key_(key) {}
  std::string key_;  // the OpenSSL context is made per call, so the object stays shareable
};

// The task-secrets cipher of the task store.
class Cipher final : public core::SecretCipher {
 public:
  // An unkeyed cipher: every Seal and Open fails with ErrNoKey.
  Cipher() = default;
  explicit Cipher(Aead aead) : aead_(std::make_unique<Aead>(std::move(aead))) {}

  core::Result<core::Bytes> Seal(const core::Bytes& plain) override;
  core::Result<core::Bytes> Open(const core::Bytes& sealed) override;

 private:
  std::unique_ptr<const Aead> aead_;
};

// A cipher over a 32-byte key; the key-length error otherwise.
[[nodiscard]] core::Result<std::unique_ptr<Cipher>> NewCipher(std::string_view key);
// A cipher over the vault's master key; the vault's failures (ErrKeychainUnavailable among them)
// are returned unchanged.
[[nodiscard]] core::Result<std::unique_ptr<Cipher>> NewCipherFromVault(Vault& vault);

}  // namespace dovrik::security
