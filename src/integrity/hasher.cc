/*
 * Computes digests piece by piece with OpenSSL, libsodium, zlib and the project's CRC-32C behind
 * one Hash interface. A requested name is first normalised, then MakeHash picks the class for the
 * canonical name, and MultiHasher keeps one such hash per distinct name and passes each piece of
 * data to all of them. Taking a sum leaves the running state as it was, so writing can go on
 * afterwards; Reset returns to the state of no data.
 */
#include "integrity/hasher.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/chars.h"
#include "integrity/algo.h"
#include "integrity/crc32c.h"

namespace dovrik::integrity {
namespace {

// Most significant byte first, so that the hexadecimal form reads like the number: 0xcbf43926
// gives the bytes cb f4 39 26 and the text "cbf43926".
std::string BigEndian32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
  return out;
}

class EvpHash final : public Hash {
 public:
  explicit EvpHash(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) { Reset(); }
  ~EvpHash() override { EVP_MD_CTX_free(ctx_); }
  void Write(std::string_view data) override { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string Sum() const override {
    // Finalising ends a digest context, so it is done on a copy. After "ab", Sum, "c", the next
    // Sum is still the digest of "abc".
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX_copy_ex(copy, ctx_);
    EVP_DigestFinal_ex(copy, out, &len);
    EVP_MD_CTX_free(copy);
    return std::string(reinterpret_cast<char*>(out), len);
  }
  void Reset() override {
    // Only out of memory makes these fail; a hash that silently sums nothing would be worse.
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) {
      std::fprintf(stderr, "fatal: OpenSSL digest initialisation failed\n");
      std::abort();
    }
  }
  size_t Size() const override { return static_cast<size_t>(EVP_MD_get_size(md_)); }

 private:
  // Points to a description that OpenSSL owns, so the destructor frees only ctx_.
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

class Blake2bHash final : public Hash {
 public:
  explicit Blake2bHash(size_t size) : size_(size) {
    // Picks the fastest implementation for this processor; safe to call many times.
    static const int ready = sodium_init();
    (void)ready;
    Reset();
  }
  void Write(std::string_view data) override {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(data.data()),
                              data.size());
  }
  std::string Sum() const override {
    // The final call changes the state it is given; the copy keeps this const method from ending
    // the running hash.
    crypto_generichash_state copy = state_;
    std::string out(size_, '\0');
    crypto_generichash_final(&copy, reinterpret_cast<unsigned char*>(out.data()), size_);
    return out;
  }
  // No key is used. The output size is part of BLAKE2b's starting state, so a 32-byte digest is
  // not the first half of the 64-byte one, and the size here must equal the one passed in Sum.
  void Reset() override { crypto_generichash_init(&state_, nullptr, 0, size_); }
  size_t Size() const override { return size_; }

 private:
  size_t size_;
  crypto_generichash_state state_;
};

class Crc32Hash final : public Hash {
 public:
  void Write(std::string_view data) override {
    // zlib takes lengths as uInt; feed large buffers in pieces.
    while (!data.empty()) {
      size_t n = std::min<size_t>(data.size(), UINT_MAX);
      crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), n);
      data.remove_prefix(n);
    }
  }
  std::string Sum() const override { return BigEndian32(static_cast<uint32_t>(crc_)); }
  // With a null buffer zlib returns its starting value for the checksum.
  void Reset() override { crc_ = crc32_z(0, nullptr, 0); }
  size_t Size() const override { return 4; }

 private:
  uLong crc_ = 0;
};

class Crc32cHash final : public Hash {
 public:
  void Write(std::string_view data) override { crc_ = Crc32c(crc_, data); }
  std::string Sum() const override { return BigEndian32(crc_); }
  void Reset() override { crc_ = 0; }
  size_t Size() const override { return 4; }

 private:
  uint32_t crc_ = 0;
};

// Knows canonical names only, so callers normalise first; other text gives nullptr. The BLAKE2b
// sizes are in bytes: 32 for 256 bits, 64 for 512.
std::unique_ptr<Hash> MakeHash(std::string_view canonical) {
  if (canonical == "md5") return std::make_unique<EvpHash>(EVP_md5());
  if (canonical == "sha1") return std::make_unique<EvpHash>(EVP_sha1());
  if (canonical == "sha224") return std::make_unique<EvpHash>(EVP_sha224());
  if (canonical == "sha256") return std::make_unique<EvpHash>(EVP_sha256());
  if (canonical == "sha384") return std::make_unique<EvpHash>(EVP_sha384());
  if (canonical == "sha512") return std::make_unique<EvpHash>(EVP_sha512());
  if (canonical == "crc32") return std::make_unique<Crc32Hash>();
  if (canonical == "crc32c") return std::make_unique<Crc32cHash>();
  if (canonical == "blake2b-256") return std::make_unique<Blake2bHash>(32);
  if (canonical == "blake2b-512") return std::make_unique<Blake2bHash>(64);
  return nullptr;
}

}  // namespace

core::Result<std::unique_ptr<Hash>> NewHasher(std::string_view name) {
  auto [canonical, known] = NormalizeAlgo(name);
  if (!known) return core::Fail(UnsupportedAlgoError(name));
  return MakeHash(canonical);
}

core::Result<MultiHasher> MultiHasher::New(const std::vector<std::string>& algos) {
  MultiHasher m;
  for (const std::string& name : algos) {
    auto [canonical, known] = NormalizeAlgo(name);
    if (!known) return core::Fail(UnsupportedAlgoError(name));
    // Compares canonical names, so "sha256" and "SHA-256" together make one hash, at the place of
    // the first.
    if (std::find(m.algos_.begin(), m.algos_.end(), canonical) != m.algos_.end()) continue;
    // The two vectors grow together: algos_[i] names hashes_[i], which Sums relies on. The hash is
    // made before the name is moved away.
    m.hashes_.push_back(MakeHash(canonical));
    m.algos_.push_back(std::move(canonical));
  }
  if (m.hashes_.empty())
    return core::Fail(core::Error::New("integrity: no hash algorithm requested"));
  return m;
}

core::Result<size_t> MultiHasher::Write(std::string_view data) {
  for (auto& h : hashes_) h->Write(data);
  return data.size();
}

void MultiHasher::Reset() {
  for (auto& h : hashes_) h->Reset();
}

// The map is ordered by name, whereas Algos keeps the request order.
std::map<std::string, std::string> MultiHasher::Sums() const {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < hashes_.size(); ++i) out[algos_[i]] = core::HexLower(hashes_[i]->Sum());
  return out;
}

}  // namespace dovrik::integrity
