// The two kinds of zip encryption: traditional PKWARE encryption (a byte-wise stream cipher keyed
// by the password) and WinZip AES (AES in counter mode with a little-endian counter, keys from
// PBKDF2-HMAC-SHA1, and an HMAC-SHA1 authentication code over the encrypted data). One thread at a
// time per object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive/internal/reader.h"
#include "core/error.h"

struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

namespace dovrik::archive::internal {

class ZipCrypto {
 public:
  explicit ZipCrypto(std::string_view password);
  // Decrypts in place.
  void Decrypt(char* data, size_t n);

 private:
  void Update(unsigned char c);
  uint32_t k0_ = 0x12345678, k1_ = 0x23456789, k2_ = 0x34567890;
};

// Decrypts what it reads from the source.
class ZipCryptoReader final : public Reader {
 public:
  ZipCryptoReader(Reader& source, ZipCrypto keys) : source_(source), keys_(keys) {}
  core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  Reader& source_;
  ZipCrypto keys_;
};

// The WinZip AES decryptor. Reads exactly `length` encrypted bytes from raw, then verifies the
// 10-byte authentication code that follows them in raw.
class AesCtrReader final : public Reader {
 public:
  // key and mac_key of 16, 24 or 32 bytes each.
  [[nodiscard]] static core::Result<std::unique_ptr<AesCtrReader>> New(Reader& raw, uint64_t length,
                                                                       std::string_view key,
                                                                       std::string_view mac_key);
  ~AesCtrReader() override;
  core::Result<size_t> Read(char* buf, size_t n) override;
  // Reads the rest of the encrypted data (a decompressor may stop before its input ends), then
  // verifies the authentication code.
  [[nodiscard]] core::Result<void> Drain();

 private:
  AesCtrReader(Reader& raw, uint64_t length) : raw_(raw), left_(length) {}
  core::Result<void> Verify();

  Reader& raw_;
  uint64_t left_;
  ::evp_cipher_ctx_st* cipher_ = nullptr;
  ::evp_mac_ctx_st* mac_ = nullptr;
  unsigned char counter_[16] = {1};
  unsigned char stream_[16] = {};
  size_t pos_ = 16;
  // Counter blocks and their key stream for one read, kept between reads.
  std::unique_ptr<unsigned char[]> counters_, keystream_;
  size_t blocks_room_ = 0;
  bool done_ = false;
  core::Error err_;
};

// PBKDF2-HMAC-SHA1 with 1,000 iterations, as WinZip AES derives its keys and verifier.
[[nodiscard]] core::Result<std::string> DeriveWinZipKeys(std::string_view password,
                                                         std::string_view salt, size_t length);

}  // namespace dovrik::archive::internal
