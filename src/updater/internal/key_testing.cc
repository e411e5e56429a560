/*
 * Makes an Ed25519 pair with OpenSSL and copies both halves into plain strings that outlive the
 * OpenSSL objects. A failure in any step ends the process, so no caller receives half a pair.
 */
#include "updater/internal/key_testing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>

namespace dovrik::updater {

TestKey MakeTestKey() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    std::abort();
  }
  TestKey out;
  char* data = nullptr;
  // data points into memory the BIO owns, hence the copy before bio is released.
  long n = BIO_get_mem_data(bio.get(), &data);
  out.private_pem.assign(data, static_cast<size_t>(n));
  out.public_key.resize(32);
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(
          key.get(), reinterpret_cast<unsigned char*>(out.public_key.data()), &len) != 1 ||
      len != 32) {
    std::abort();
  }
  return out;
}

}  // namespace dovrik::updater
