#include "security/certificate.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/host.h"
#include "core/text.h"
#include "platform/fs.h"
#include "security/validate_url.h"

namespace dovrik::security {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using P8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;
constexpr int64_t kMaxPem = 1 << 20;

core::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code) ERR_error_string_n(code, text, sizeof text);
  return core::Errorf("{}: {}", what, text);
}

// The canonical text of an address ("::1", "127.0.0.1").
std::string CanonicalIP(const std::string& text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  int family = inet_pton(AF_INET, text.c_str(), buf) == 1 ? AF_INET : AF_INET6;
  if (family == AF_INET6 && inet_pton(AF_INET6, text.c_str(), buf) != 1) return text;
  inet_ntop(family, buf, out, sizeof out);
  return out;
}

std::string Der(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(size_t(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

std::string ReadAll(const std::string& path) {
  auto text = platform::ReadFileLimited(path, kMaxPem);
  return text ? std::move(*text) : std::string();
}

// The fingerprint of the pair when it serves every wanted name and address for 30 more days.
std::optional<std::string> ReusableCert(const std::string& cert_path, const std::string& key_path,
                                        const CertificateHosts& hosts) {
  std::string cert_pem = ReadAll(cert_path), key_pem = ReadAll(key_path);
  if (cert_pem.empty() || key_pem.empty()) return std::nullopt;
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())));
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::time_t now = std::time(nullptr);
  std::time_t horizon = now + 30 * kDay;
  if (X509_cmp_time(X509_get0_notBefore(cert.get()), &now) > 0) return std::nullopt;
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &horizon) < 0) return std::nullopt;
  for (const auto& name : hosts.names) {
    if (X509_check_host(cert.get(), name.data(), name.size(), 0, nullptr) != 1) return std::nullopt;
  }
  for (const auto& address : hosts.addresses) {
    if (X509_check_ip_asc(cert.get(), address.c_str(), 0) != 1) return std::nullopt;
  }
  return CertFingerprint(Der(cert.get()));
}

core::Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return core::Fail(OpenSSLError("security: generate key"));
  return key;
}

bool AddName(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                    0) == 1;
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool AddAltNames(X509* cert, const CertificateHosts& hosts) {
  if (hosts.names.empty() && hosts.addresses.empty()) return true;
  NamesPtr names(sk_GENERAL_NAME_new_null());
  for (const auto& dns : hosts.names) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, dns.data(), int(dns.size()));
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  for (const auto& ip : hosts.addresses) {
    ASN1_OCTET_STRING* octets = a2i_IPADDRESS(ip.c_str());
    if (!octets) return false;
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_IPADD, octets);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

core::Result<X509Ptr> NewCertificate(EVP_PKEY* key, const CertificateHosts& hosts) {
  X509Ptr cert(X509_new());
  BnPtr serial(BN_new());
  // Below 2^127: 16 random bytes with the top bit cleared.
  if (!cert || !serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return core::Fail(OpenSSLError("security: serial number"));
  }
  std::string common = "Dovrik";
  if (!hosts.names.empty()) {
    common += " " + hosts.names.front();
  } else if (!hosts.addresses.empty()) {
    common += " " + hosts.addresses.front();
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            AddName(name, "CN", common) && AddName(name, "O", "Dovrik") &&
            X509_set_issuer_name(cert.get(), name) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kHour) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 730 * kDay) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
            AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
            AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            AddAltNames(cert.get(), hosts) && X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return core::Fail(core::Wrap(OpenSSLError("openssl"), "security: create certificate"));
  return cert;
}

core::Result<std::string> KeyPem(EVP_PKEY* key) {
  P8Ptr p8(EVP_PKEY2PKCS8(key));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!p8 || !bio || PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio.get(), p8.get()) != 1) {
    return core::Fail(OpenSSLError("security: encode private key"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

}  // namespace

core::Result<CertificateHosts> SplitCertificateHosts(const std::vector<std::string>& hosts) {
  CertificateHosts out;
  if (hosts.empty()) return CertificateHosts{{"localhost"}, {"127.0.0.1", "::1"}};
  std::set<std::string> seen;
  for (const auto& raw : hosts) {
    std::string_view text = core::TrimSpace(raw);
    if (text.starts_with('[')) text.remove_prefix(1);
    if (text.ends_with(']')) text.remove_suffix(1);
    std::string host(core::TrimSpace(text));
    if (host.empty() || !seen.insert(core::AsciiLower(host)).second) continue;
    if (core::IsIPLiteral(host)) {
      out.addresses.push_back(CanonicalIP(host));
      continue;
    }
    auto name = NormalizeHost(host);
    if (!name) {
      return core::Fail(
          core::Errorf("security: invalid certificate host {}", core::Quote(core::TrimSpace(raw))));
    }
    out.names.push_back(std::move(*name));
  }
  return out;
}

std::string CertFingerprint(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  std::string out;
  for (size_t i = 0; i < sizeof digest; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

core::Result<CertificateFiles> GenerateSelfSigned(const std::vector<std::string>& hosts,
                                                  const std::string& dir) {
  if (dir.empty()) return core::Fail(core::Error::New("security: empty certificate directory"));
  CertificateFiles files{dir + "/cert.pem", dir + "/key.pem", ""};
  auto list = SplitCertificateHosts(hosts);
  if (!list) return core::Fail(list.error());
  if (auto fingerprint = ReusableCert(files.cert_path, files.key_path, *list)) {
    files.fingerprint = std::move(*fingerprint);
    return files;
  }
  if (auto made = platform::MakeDirs(dir, 0700); !made) {
    return core::Fail(core::Wrapf(made.error(), "security: create {}", dir));
  }
  auto key = NewKey();
  if (!key) return core::Fail(key.error());
  auto cert = NewCertificate(key->get(), *list);
  if (!cert) return core::Fail(cert.error());
  auto key_pem = KeyPem(key->get());
  if (!key_pem) return core::Fail(key_pem.error());
  if (auto written = platform::WriteFileAtomic(files.key_path, *key_pem, 0600); !written) {
    return core::Fail(core::Wrap(written.error(), "security: write key"));
  }
  if (auto written = platform::WriteFileAtomic(files.cert_path, CertPem(cert->get()), 0600);
      !written) {
    return core::Fail(core::Wrap(written.error(), "security: write certificate"));
  }
  files.fingerprint = CertFingerprint(Der(cert->get()));
  return files;
}

}  // namespace dovrik::security
