// Throw-away TLS certificates for loopback servers in tests: a CA of its own and a server
// certificate it signed, written as PEM files into a folder the caller owns. Clients trust the
// server by adding ca_file as a custom CA. Made in-process with OpenSSL (EC P-256, fast), so
// validity can be set in the past for the expired-certificate cases. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace dovrik::testsupport {

struct CertOptions {
  // Subject alternative names: IP literals become IP entries, anything else a DNS entry.
  std::vector<std::string> names = {"127.0.0.1", "127.0.0.2", "::1", "localhost"};
  // The server certificate's validity ended yesterday (the CA stays valid).
  bool expired = false;
};

struct TestCertificates {
  std::string ca_file;    // the CA certificate (PEM), to trust
  std::string cert_file;  // the server certificate (PEM)
  std::string key_file;   // the server's private key (PEM)
};

// Writes ca.pem, server.pem and server-key.pem into dir.
[[nodiscard]] core::Result<TestCertificates> MakeTestCertificates(const std::string& dir,
                                                                 const CertOptions& options = {});

}  // namespace dovrik::testsupport
