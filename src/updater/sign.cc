/*
 * Signs a feed document and returns it with the signature as its first member. SignFeed reduces
 * the document to its canonical payload, reads the PEM key, signs the payload in one call and
 * splices the result in. The small deleters let unique_ptr free the OpenSSL objects on the early
 * returns.
 */
#include "updater/sign.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "core/text.h"
#include "updater/document.h"

namespace dovrik::updater {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct SignKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SignCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The oldest queued OpenSSL error, as text; the queue is left empty.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  // The queue is per thread: an entry left behind would turn up as the cause of a later, unrelated
  // failure.
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

core::Result<std::string> SignFeed(std::string_view document, std::string_view private_key_pem) {
  auto signed_bytes = SignedPayload(document);
  if (!signed_bytes) return core::Fail(signed_bytes.error());
  // The BIO reads the caller's memory without copying it, so private_key_pem must stay valid while
  // bio is in use.
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  std::unique_ptr<EVP_PKEY, SignKeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return core::Fail(core::Error::New("private key: " + OpenSSLError()));
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return core::Fail(core::Error::New("private key: not an Ed25519 key"));
  }
  std::unique_ptr<EVP_MD_CTX, SignCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  const std::string& payload = signed_bytes->payload;
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL signs with it in
  // this one-shot form, without separate update calls.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len,
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1) {
    return core::Fail(core::Error::New("sign: " + OpenSSLError()));
  }
  std::string b64 = core::Base64Encode(std::string_view(reinterpret_cast<char*>(sig), sig_len));
  std::string rest = payload.substr(1);  // after "{"
  // {"a":1} becomes {"signature":"...","a":1}; for {} the rest is just }, and a comma before it
  // would be invalid JSON.
  return "{\"signature\":\"" + b64 + "\"" + (rest == "}" ? "" : ",") + rest;
}

}  // namespace dovrik::updater
