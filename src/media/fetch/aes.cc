// The AES-128 CBC decrypting writer over OpenSSL's EVP interface, padding off: the PKCS#7 check
// is ours so that a wrong key is reported as such instead of as a generic cipher failure.
#include "media/fetch/aes.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"

namespace dovrik::fetch {

namespace {

using core::ErrorKind;

constexpr size_t kBlock = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

core::Error Corrupted(std::string message, core::Error cause = core::Error()) {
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
    pend_.insert(pend_.end(), p.begin(), p.end());
    if (pend_.size() <= kBlock) return {};
    // At least one whole block stays behind for the padding check on Close.
    const size_t n = (pend_.size() - kBlock) / kBlock * kBlock;
    if (n == 0) return {};
    if (auto r = Decrypt(n); !r) return r;
    if (auto r = w_.Write(std::span<const char>(out_.data(), n)); !r) return r;
    pend_.erase(pend_.begin(), pend_.begin() + static_cast<std::ptrdiff_t>(n));
    return {};
  }

  core::Result<void> Close() override {
    if (pend_.empty() || pend_.size() % kBlock != 0) {
      return core::Fail(Corrupted(
          "encrypted segment is not a multiple of the AES block size (wrong key or truncated)"));
    }
    const size_t n = pend_.size();
    if (auto r = Decrypt(n); !r) return r;
    const auto pad = static_cast<unsigned char>(out_[n - 1]);
    bool ok = pad >= 1 && pad <= kBlock && pad <= n;
    for (size_t i = n - (ok ? pad : 0); ok && i < n; ++i) {
      ok = static_cast<unsigned char>(out_[i]) == pad;
    }
    if (!ok) return core::Fail(Corrupted("invalid AES-128 padding (wrong key or IV)"));
    pend_.clear();
    return w_.Write(std::span<const char>(out_.data(), n - pad));
  }

 private:
  // Decrypts the first n bytes of pend_ (whole blocks) into out_.
  core::Result<void> Decrypt(size_t n) {
    if (out_.size() < n + kBlock) out_.resize(n + kBlock);
    int len = 0;
    if (EVP_DecryptUpdate(mode_.get(), reinterpret_cast<unsigned char*>(out_.data()), &len,
                          reinterpret_cast<const unsigned char*>(pend_.data()),
                          static_cast<int>(n)) != 1 ||
        static_cast<size_t>(len) != n) {
      return core::Fail(Corrupted("invalid AES-128 padding (wrong key or IV)"));
    }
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
    return core::Fail(Corrupted("AES-128 key and IV must be 16 bytes"));
  }
  std::string k(key), v(iv);
  if (!NewDecrypter(k, v)) return core::Fail(Corrupted("invalid AES-128 key"));
  return WrapFunc([k, v](Writer& dest) -> std::unique_ptr<WriteCloser> {
    return std::make_unique<CBCWriter>(dest, NewDecrypter(k, v));
  });
}

}  // namespace dovrik::fetch
