#include "security/cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "security/vault.h"

namespace dovrik::security {

const core::Error ErrDecrypt =
    core::Error::New("security: cannot decrypt data (wrong key or corrupted data)");
const core::Error ErrNoKey = core::Error::New("security: cipher has no key");

namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

core::Result<Aead> Aead::New(std::string_view key) {
  if (key.size() != kKeySize) {
    return core::Fail(core::Errorf("security: key must be {} bytes, got {}", kKeySize, key.size()));
  }
  return Aead(key);
}

core::Result<std::string> Aead::Seal(std::string_view plain, std::string_view label) const {
  std::string blob(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = 1;
  if (RAND_bytes(out + 1, kNonceSize) != 1) {
    return core::Fail(core::Errorf("security: random nonce: {}", "the random source failed"));
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key_), out + 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(label), static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + 1 + kNonceSize, &len, U(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + 1 + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + 1 + kNonceSize + plain.size()) != 1) {
    return core::Fail(core::Error::New("security: seal failed"));
  }
  return blob;
}

core::Result<std::string> Aead::Open(std::string_view blob, std::string_view label) const {
  if (blob.size() < kBlobOverhead || blob[0] != 1) return core::Fail(ErrDecrypt);
  const size_t n = blob.size() - kBlobOverhead;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const unsigned char* in = U(blob);
  std::string tag(blob.substr(1 + kNonceSize + n));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key_), in + 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(label), static_cast<int>(label.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, in + 1 + kNonceSize, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    return core::Fail(ErrDecrypt);
  }
  return plain;
}

core::Result<core::Bytes> Cipher::Seal(const core::Bytes& plain) {
  if (!aead_) return core::Fail(ErrNoKey);
  auto blob =
      aead_->Seal(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()),
                  kTaskSecretsLabel);
  if (!blob) return core::Fail(blob.error());
  return core::Bytes(blob->begin(), blob->end());
}

core::Result<core::Bytes> Cipher::Open(const core::Bytes& sealed) {
  if (!aead_) return core::Fail(ErrNoKey);
  auto plain =
      aead_->Open(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()),
                  kTaskSecretsLabel);
  if (!plain) return core::Fail(plain.error());
  return core::Bytes(plain->begin(), plain->end());
}

core::Result<std::unique_ptr<Cipher>> NewCipher(std::string_view key) {
  auto aead = Aead::New(key);
  if (!aead) return core::Fail(aead.error());
  return std::make_unique<Cipher>(std::move(*aead));
}

core::Result<std::unique_ptr<Cipher>> NewCipherFromVault(Vault& vault) {
  auto key = vault.MasterKey();
  if (!key) return core::Fail(key.error());
  return NewCipher(*key);
}

}  // namespace dovrik::security
