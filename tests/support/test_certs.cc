/*
 * Creates a CA and a server certificate signed by it in memory, then writes them and the server
 * key as PEM files. Each certificate gets its names, validity and extensions before it is signed,
 * because the signature covers them all. No file is opened until both signatures have succeeded.
 */
#include "support/test_certs.h"

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace dovrik::testsupport {
namespace {

// The overloads let one deleter serve each type held by Owned. unique_ptr skips the deleter for
// null, so fclose is not called after a failed fopen.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(FILE* f) const { std::fclose(f); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

Owned<EVP_PKEY> NewKey() { return Owned<EVP_PKEY>(EVP_EC_gen("P-256")); }

// value uses OpenSSL's extension syntax, such as "critical,CA:TRUE". The context supplies the
// certificates that some values are computed from: "hash" uses the subject's public key, and
// "keyid" copies the issuer's key identifier, so the CA must have its own before the server
// certificate refers to it.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool AddNames(X509* cert, const std::vector<std::string>& names) {
  Owned<GENERAL_NAMES> gens(sk_GENERAL_NAME_new_null());
  for (const auto& name : names) {
    unsigned char ip[16];
    int len = 0;
    if (inet_pton(AF_INET, name.c_str(), ip) == 1) len = 4;
    if (inet_pton(AF_INET6, name.c_str(), ip) == 1) len = 16;
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (len > 0) {
      ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(os, ip, len);
      // The set0 call hands the string to gen, and the push below hands gen to gens, so freeing
      // gens releases them all.
      GENERAL_NAME_set0_value(gen, GEN_IPADD, os);
    } else {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, name.data(), static_cast<int>(name.size()));
      GENERAL_NAME_set0_value(gen, GEN_DNS, s);
    }
    sk_GENERAL_NAME_push(gens.get(), gen);
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// The result has no issuer and no signature yet; the caller adds both.
Owned<X509> NewCert(EVP_PKEY* key, const char* cn, long not_before, long not_after) {
  Owned<X509> cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial number encodes in at most 16 bytes, with no leading zero
  // byte to mark it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return cert;
}

// Writes cert when one is given and key otherwise. The key is stored unencrypted, as no cipher is
// passed.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  Owned<FILE> f(std::fopen(path.c_str(), "w"));
  if (!f) return false;
  if (cert) return PEM_write_X509(f.get(), cert) == 1;
  return PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

core::Result<TestCertificates> MakeTestCertificates(const std::string& dir,
                                                    const CertOptions& options) {
  constexpr long kDay = 24 * 3600;
  auto ca_key = NewKey();
  auto key = NewKey();
  if (!ca_key || !key) return core::Fail(core::Error::New("certificates: key generation failed"));

  auto ca = NewCert(ca_key.get(), "dovrik test CA", -kDay, 30 * kDay);
  // Issuer and subject are the same name, which makes the CA self-issued.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  bool ok = AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
            AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
            X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0;

  // Offsets are seconds from now: an expired certificate ran from ten days ago to one day ago, any
  // other from one day ago to 30 days ahead.
  long from = options.expired ? -10 * kDay : -kDay;
  long to = options.expired ? -kDay : 30 * kDay;
  auto cert = NewCert(key.get(), "dovrik test server", from, to);
  // Clients find the issuer by name, so this must equal the CA's subject.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  ok = ok && AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
       AddExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid") &&
       AddNames(cert.get(), options.names) && X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0;
  if (!ok) return core::Fail(core::Error::New("certificates: signing failed"));

  TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  // Writing stops at the first failure, and files already written stay in dir.
  if (!WritePem(out.ca_file, ca.get(), nullptr) || !WritePem(out.cert_file, cert.get(), nullptr) ||
      !WritePem(out.key_file, nullptr, key.get())) {
    return core::Fail(core::Errorf("certificates: cannot write into {}", dir));
  }
  return out;
}

}  // namespace dovrik::testsupport
