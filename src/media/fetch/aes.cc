// The AES-128 CBC decrypting writer over OpenSSL's EVP interface, padding off: the PKCS#7 check
// is ours so that a wrong key is reported as such instead of as a generic cipher failure.
#include "media/fetch/aes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"

namespace dovrik::media::fetch {

namespace {

using core::ErrorKind;

constexpr size_t kBlock = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

core::Error CorruptedError(std::string message, core::Error cause = core::Error()) {
  return core::NewError(ErrorKind::kCorrupted, "read", std::move(message), std::move(cause));
}

CipherPtr NewDecrypter(const std::string& key, const std::string& iv) {
  CipherPtr c(EVP_CIPHER_CTX_new());
  if (!c) return nullptr;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, k, v) != 1) return nullptr;
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  return c;
}

class CBCWriter final : public WriteCloser {
 public:
  CBCWriter(Writer& w, CipherPtr mode) : w_(w), mode_(std::move(mode)) {}

  core::Result<void> Write(std::span<const char> p) override {
    // The blocks of pend_ followed by p, less at least one whole block kept back for the padding
    // check on Close. The cipher takes the two parts in turn, so the bulk is never copied into
    // pend_.
    const size_t held = pend_.size(), total = held + p.size();
    const size_t n = total > kBlock ? (total - kBlock) / kBlock * kBlock : 0;
    if (n == 0) {
      pend_.insert(pend_.end(), p.begin(), p.end());
      return {};
    }
    const size_t from_pend = std::min(n, held), from_p = n - from_pend;
    if (out_.size() < n + kBlock) out_.resize(n + kBlock);
    size_t produced = 0;
    if (auto r = Update(pend_.data(), from_pend, produced); !r) return r;
    if (auto r = Update(p.data(), from_p, produced); !r) return r;
    if (auto r = w_.Write(std::span<const char>(out_.data(), produced)); !r) return r;
    pend_.erase(pend_.begin(), pend_.begin() + static_cast<std::ptrdiff_t>(from_pend));
    pend_.insert(pend_.end(), p.begin() + static_cast<std::ptrdiff_t>(from_p), p.end());
    return {};
  }

  core::Result<void> Close() override {
    if (pend_.empty() || pend_.size() % kBlock != 0) {
      return core::Fail(CorruptedError(
          "encrypted segment is not a multiple of the AES block size (wrong key or truncated)"));
    }
    const size_t n = pend_.size();
    if (out_.size() < n + kBlock) out_.resize(n + kBlock);
    size_t produced = 0;
    if (auto r = Update(pend_.data(), n, produced); !r) return r;
    if (produced != n)
      return core::Fail(CorruptedError("invalid AES-128 padding (wrong key or IV)"));
    const auto pad = static_cast<unsigned char>(out_[n - 1]);
    bool ok = pad >= 1 && pad <= kBlock && pad <= n;
    for (size_t i = n - (ok ? pad : 0); ok && i < n; ++i) {
      ok = static_cast<unsigned char>(out_[i]) == pad;
    }
    if (!ok) return core::Fail(CorruptedError("invalid AES-128 padding (wrong key or IV)"));
    pend_.clear();
    return w_.Write(std::span<const char>(out_.data(), n - pad));
  }

 private:
  // Decrypts len bytes at in, appending whole blocks to out_ after produced (the cipher keeps a
  // partial block for the next call).
  core::Result<void> Update(const char* in, size_t len, size_t& produced) {
    if (len == 0) return {};
    int got = 0;
    if (EVP_DecryptUpdate(mode_.get(), reinterpret_cast<unsigned char*>(out_.data() + produced),
                          &got, reinterpret_cast<const unsigned char*>(in),
                          static_cast<int>(len)) != 1) {
      return core::Fail(CorruptedError("invalid AES-128 padding (wrong key or IV)"));
    }
    produced += static_cast<size_t>(got);
    return {};
  }

  Writer& w_;
  CipherPtr mode_;
  std::vector<char> pend_;
  std::vector<char> out_;  // reused between writes
};

}  // namespace

core::Result<WrapFunc> AES128(std::string_view key, std::string_view iv) {
  if (key.size() != kBlock || iv.size() != kBlock) {
    return core::Fail(CorruptedError("AES-128 key and IV must be 16 bytes"));
  }
  std::string k(key), v(iv);
  if (!NewDecrypter(k, v)) return core::Fail(CorruptedError("invalid AES-128 key"));
  return WrapFunc([k, v](Writer& dest) -> std::unique_ptr<WriteCloser> {
    return std::make_unique<CBCWriter>(dest, NewDecrypter(k, v));
  });
}

}  // namespace dovrik::media::fetch
