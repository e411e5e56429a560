// The remote listener's self-signed certificate: an ECDSA P-256 key and certificate in a folder of
// their own (key.pem, cert.pem, owner-only), reused while the pair still covers the wanted names
// and addresses for 30 more days, else made anew. The fingerprint (SHA-256 of the DER, upper-case
// hex pairs joined by colons) lets a user recognise the certificate when pairing a device.
//
// Thread-safety: no shared state; the API calls it when it starts the remote listener.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::security {

struct CertificateFiles {
  std::string cert_path;
  std::string key_path;
  std::string fingerprint;
};

// The DNS names and IP addresses of a host list, in order, first occurrence winning; no texts at
// all give localhost, 127.0.0.1 and ::1. "security: invalid certificate host \"<text>\"" for a text
// that is neither an address nor a host name.
struct CertificateHosts {
  std::vector<std::string> names;
  std::vector<std::string> addresses;
};
[[nodiscard]] core::Result<CertificateHosts> SplitCertificateHosts(
    const std::vector<std::string>& hosts);

// The pair in dir for hosts: reused when valid, else a new key and certificate (valid from one hour
// ago for 730 days). Errors: "security: empty certificate directory", the host refusal,
// "security: create <dir>: ...", "security: create certificate: ...", "security: write key: ...",
// "security: write certificate: ...".
[[nodiscard]] core::Result<CertificateFiles> GenerateSelfSigned(
    const std::vector<std::string>& hosts, const std::string& dir);

// "AB:CD:..." (95 characters) for a DER-encoded certificate.
std::string CertFingerprint(std::string_view der);

}  // namespace dovrik::security
