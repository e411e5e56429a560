/*
 * Decrypts both kinds of encrypted zip entries as streams and derives the WinZip AES keys.
 * ZipCryptoReader passes what its source delivers through a ZipCrypto, whose three keys advance
 * with every plaintext byte. For AES, DeriveWinZipKeys turns password and salt into key material,
 * and AesCtrReader::New sets up a cipher and a MAC from it. Each AesCtrReader::Read authenticates
 * the encrypted bytes, then XORs them with the key stream in place; once the last one is read,
 * Verify compares the code that follows. Drain gets there when the consumer stops early.
 */
#include "archive/internal/zip_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "archive/archive.h"

namespace dovrik::archive::internal {

ZipCrypto::ZipCrypto(std::string_view password) {
  for (char c : password) Update(static_cast<unsigned char>(c));
}

// The three steps must stay in this order, since k1_ takes in the new k0_ and k2_ the new k1_.
// Arithmetic wraps at 32 bits, as the cipher requires.
void ZipCrypto::Update(unsigned char c) {
  static const z_crc_t* table = get_crc_table();
  k0_ = table[(k0_ ^ c) & 0xFF] ^ (k0_ >> 8);
  k1_ = (k1_ + (k0_ & 0xFF)) * 134775813 + 1;
  k2_ = table[(k2_ ^ (k1_ >> 24)) & 0xFF] ^ (k2_ >> 8);
}

void ZipCrypto::Decrypt(char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // With temp cut to 16 bits the product below fits in 32 bits: at most 0xFFFF * 0xFFFE.
    uint32_t temp = (k2_ | 2) & 0xFFFF;
    auto plain = static_cast<unsigned char>(static_cast<unsigned char>(data[i]) ^
                                            static_cast<unsigned char>((temp * (temp ^ 1)) >> 8));
    data[i] = static_cast<char>(plain);
    // The keys advance on the plaintext, not on the encrypted byte, so data must be decrypted in
    // order and without gaps.
    Update(plain);
  }
}

core::Result<size_t> ZipCryptoReader::Read(char* buf, size_t n) {
  auto got = source_.Read(buf, n);
  // Only the bytes that arrived may go through the keys: running over the unused rest of buf would
  // advance them and garble the next read.
  if (got) keys_.Decrypt(buf, *got);
  return got;
}

namespace {

// SHA-1 states after one block of the HMAC key padded with ipad and opad: each PBKDF2 round then
// costs two compressions. OpenSSL's PBKDF2 spends most of each round allocating, copying and
// wiping digest contexts, which made key setup most of the time on archives of small entries.
// The low-level SHA-1 calls are deprecated but still the fastest way to copy a digest state.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class HmacSha1 {
 public:
  explicit HmacSha1(std::string_view key) {
    unsigned char block[SHA_CBLOCK] = {};
    if (key.size() > SHA_CBLOCK) {
      // A long key is replaced by its 20-byte digest; the rest of the block stays zero, as for a
      // short key.
      SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
    } else {
      std::copy(key.begin(), key.end(), reinterpret_cast<char*>(block));
    }
    unsigned char pad[SHA_CBLOCK];
    for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
    SHA1_Init(&inner_);
    SHA1_Update(&inner_, pad, sizeof pad);
    for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
    SHA1_Init(&outer_);
    SHA1_Update(&outer_, pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~HmacSha1() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
    OPENSSL_cleanse(&work_, sizeof work_);
  }
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  // out = HMAC(key, a || b).
  void Mac(std::string_view a, std::string_view b, unsigned char out[SHA_DIGEST_LENGTH]) {
    // Works on a copy, so inner_ and outer_ serve any number of calls. The input is absorbed
    // before SHA1_Final writes, so out may be the same memory as a, which DeriveWinZipKeys relies
    // on.
    work_ = inner_;
    SHA1_Update(&work_, a.data(), a.size());
    SHA1_Update(&work_, b.data(), b.size());
    SHA1_Final(out, &work_);
    work_ = outer_;
    SHA1_Update(&work_, out, SHA_DIGEST_LENGTH);
    SHA1_Final(out, &work_);
  }

 private:
  SHA_CTX inner_, outer_, work_;
};
#pragma GCC diagnostic pop

}  // namespace

core::Result<std::string> DeriveWinZipKeys(std::string_view password, std::string_view salt,
                                           size_t length) {
  constexpr int kRounds = 1000;
  HmacSha1 hmac(password);
  std::string out(length, '\0');
  unsigned char u[SHA_DIGEST_LENGTH], t[SHA_DIGEST_LENGTH];
  // Each pass yields 20 bytes. A length of 66 takes four, at offsets 0, 20, 40 and 60, and the
  // last copies only 6. The block number starts at 1 and goes in big-endian.
  for (uint32_t block = 1; (block - 1) * SHA_DIGEST_LENGTH < length; ++block) {
    const char index[4] = {static_cast<char>(block >> 24), static_cast<char>(block >> 16),
                           static_cast<char>(block >> 8), static_cast<char>(block)};
    hmac.Mac(salt, std::string_view(index, 4), u);
    std::copy_n(u, sizeof u, t);
    // Starts at 1 because the Mac over the salt was already the first of the 1,000 rounds.
    for (int round = 1; round < kRounds; ++round) {
      hmac.Mac(std::string_view(reinterpret_cast<const char*>(u), sizeof u), {}, u);
      for (size_t i = 0; i < sizeof t; ++i) t[i] ^= u[i];
    }
    size_t at = (block - 1) * SHA_DIGEST_LENGTH;
    std::copy_n(t, std::min<size_t>(sizeof t, length - at),
                out.begin() + static_cast<ptrdiff_t>(at));
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  return out;
}

core::Result<std::unique_ptr<AesCtrReader>> AesCtrReader::New(Reader& raw, uint64_t length,
                                                              std::string_view key,
                                                              std::string_view mac_key) {
  // From here on an early return frees whatever was set up, through the destructor. The reader
  // keeps a reference to raw, which must outlive it.
  std::unique_ptr<AesCtrReader> r(new AesCtrReader(raw, length));
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
  r->cipher_ = EVP_CIPHER_CTX_new();
  // The counter is little-endian, which OpenSSL's CTR mode (big-endian) cannot count: the key
  // stream is made by encrypting the counter blocks ourselves.
  if (r->cipher_ == nullptr ||
      EVP_EncryptInit_ex(r->cipher_, cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(r->cipher_, 0) != 1) {
    return core::Fail(core::Error::New("aes: cannot set up the cipher"));
  }
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac != nullptr) r->mac_ = EVP_MAC_CTX_new(hmac);
  // The MAC context holds its own reference to the algorithm, so this one can go at once.
  EVP_MAC_free(hmac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (r->mac_ == nullptr ||
      EVP_MAC_init(r->mac_, reinterpret_cast<const unsigned char*>(mac_key.data()), mac_key.size(),
                   params) != 1) {
    return core::Fail(core::Error::New("aes: cannot set up the authentication code"));
  }
  return r;
}

AesCtrReader::~AesCtrReader() {
  EVP_CIPHER_CTX_free(cipher_);
  EVP_MAC_CTX_free(mac_);
}

core::Result<size_t> AesCtrReader::Read(char* buf, size_t n) {
  if (err_) return core::Fail(err_);
  // Capped at left_ so that the authentication code behind the data is never taken for data.
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
  size_t got = 0;
  if (want > 0) {
    auto read = raw_.Read(buf, want);
    if (!read) return core::Fail(read.error());
    got = *read;
    if (got == 0) {
      err_ = core::Annotate(ErrCorrupted, "truncated AES data");
      return core::Fail(err_);
    }
    left_ -= got;
    auto* bytes = reinterpret_cast<unsigned char*>(buf);
    // Must come before the XOR: the code covers the encrypted bytes, and decryption overwrites
    // them in buf.
    EVP_MAC_update(mac_, bytes, got);
    // The key stream for the whole piece in one cipher call.
    size_t from_current = std::min(got, 16 - pos_);
    // Uses up what the previous read left in stream_. pos_ counts the bytes of it already used, so
    // its initial 16 means there is nothing left. With pos_ 5 and 33 bytes read, 11 are decrypted
    // here and 22 remain, needing two new blocks.
    for (size_t i = 0; i < from_current; ++i) bytes[i] ^= stream_[pos_++];
    size_t rest = got - from_current;
    if (rest > 0) {
      size_t blocks = (rest + 15) / 16;
      if (blocks > blocks_room_) {
        // Uninitialised: every byte is written before it is read.
        counters_.reset(new unsigned char[blocks * 16]);
        keystream_.reset(new unsigned char[blocks * 16]);
        blocks_room_ = blocks;
      }
      // The 128-bit little-endian counter as two 64-bit halves.
      static_assert(std::endian::native == std::endian::little);
      uint64_t low = 0, high = 0;
      std::memcpy(&low, counter_, 8);
      std::memcpy(&high, counter_ + 8, 8);
      for (size_t b = 0; b < blocks; ++b) {
        std::memcpy(counters_.get() + b * 16, &low, 8);
        std::memcpy(counters_.get() + b * 16 + 8, &high, 8);
        // Carries into the upper half when the lower one wraps.
        if (++low == 0) ++high;
      }
      std::memcpy(counter_, &low, 8);
      std::memcpy(counter_ + 8, &high, 8);
      int outl = 0;
      EVP_EncryptUpdate(cipher_, keystream_.get(), &outl, counters_.get(),
                        static_cast<int>(blocks * 16));
      // Eight bytes at a time: the byte loop does not vectorise, its pointers may alias.
      unsigned char* out = bytes + from_current;
      size_t i = 0;
      for (; i + 8 <= rest; i += 8) {
        uint64_t word = 0, key = 0;
        std::memcpy(&word, out + i, 8);
        std::memcpy(&key, keystream_.get() + i, 8);
        word ^= key;
        std::memcpy(out + i, &word, 8);
      }
      for (; i < rest; ++i) out[i] ^= keystream_[i];
      size_t used_in_last = rest - (blocks - 1) * 16;
      // Keeps the last block for the next read. In the example above 22 - 16 = 6 bytes of it are
      // used, so pos_ becomes 6; a rest that ends on a block boundary gives 16.
      std::copy_n(keystream_.get() + (blocks - 1) * 16, 16, stream_);
      pos_ = used_in_last;
    }
  }
  // Reached again by every read after the end; done_ then makes Verify succeed at once, and a
  // failure is remembered in err_ instead.
  if (left_ == 0) {
    if (auto r = Verify(); !r) {
      err_ = r.error();
      if (got == 0) return core::Fail(r.error());
      // The bytes are handed on; the next read reports the failure.
    }
  }
  return got;
}

core::Result<void> AesCtrReader::Verify() {
  if (done_) return {};
  // Set before any work because this can run only once: it consumes the code from raw and
  // finalises the MAC.
  done_ = true;
  char code[10];
  size_t have = 0;
  while (have < sizeof code) {
    auto got = raw_.Read(code + have, sizeof code - have);
    if (!got) return core::Fail(got.error());
    if (*got == 0)
      return core::Fail(core::Annotate(ErrCorrupted, "truncated AES authentication code"));
    have += *got;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_len = 0;
  // WinZip AES stores just the first 10 of the 20 HMAC-SHA1 bytes. CRYPTO_memcmp takes the same
  // time wherever the bytes differ.
  if (EVP_MAC_final(mac_, mac, &mac_len, sizeof mac) != 1 || mac_len < 10 ||
      CRYPTO_memcmp(mac, code, 10) != 0) {
    return core::Fail(core::Annotate(ErrCorrupted, "AES authentication failed"));
  }
  return {};
}

core::Result<void> AesCtrReader::Drain() {
  if (err_) return core::Fail(err_);
  std::vector<char> sink(16 * 1024);
  while (left_ > 0) {
    // The output is thrown away, but the bytes have to pass through Read for the MAC to cover
    // them.
    auto got = Read(sink.data(), sink.size());
    if (!got) return core::Fail(got.error());
  }
  // The last Read may have returned bytes and kept a failed verification in err_. The Verify below
  // does real work only if no Read has reached the end, as with a length of 0.
  if (err_) return core::Fail(err_);
  return Verify();
}

}  // namespace dovrik::archive::internal
