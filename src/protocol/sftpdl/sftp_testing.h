// Helpers of the SFTP tests: a credential store with fixed answers and key files made by
// ssh-keygen.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/credential.h"
#include "core/errors.h"
#include "core/services.h"
#include "core/text.h"
#include "protocol/sftpdl/host_key.h"
#include "support/real_servers.h"

namespace dovrik::sftpdl::testing {

class FakeStore final : public core::CredentialStore {
 public:
  core::Result<std::optional<core::Credential>> FindForURL(
      const core::Context& ctx, std::string_view,
      const std::vector<core::CredentialType>&) override {
    if (auto err = ctx.Err()) return core::Fail(err);
    if (fail) return core::Fail(fail);
    return by_host;
  }
  core::Result<core::Credential> Get(const core::Context& ctx, std::string_view id) override {
    if (auto err = ctx.Err()) return core::Fail(err);
    if (by_id && by_id->id == id) return *by_id;
    return core::Fail(core::ErrNotFound);
  }
  std::optional<core::Credential> by_host;
  std::optional<core::Credential> by_id;
  core::Error fail;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The private key text of a new key pair at path (path + ".pub" holds the public line).
inline std::string NewKey(const std::string& path, const std::string& type,
                          const std::string& passphrase = "", bool pem = false) {
  if (auto err = testsupport::SshKeygen(path, type, passphrase, pem)) {
    ADD_FAILURE() << err.Message();
    return "";
  }
  return ReadAll(path);
}

inline core::Credential KeyCredential(std::string key, std::string user = "",
                                      std::string passphrase = "") {
  core::Credential c{.id = "k1",
                     .type = core::CredentialType::kSSHKey,
                     .username = std::move(user),
                     .secret = std::move(key)};
  if (!passphrase.empty()) c.extra["passphrase"] = std::move(passphrase);
  return c;
}

}  // namespace dovrik::sftpdl::testing

namespace dovrik::sftpdl::testing {

inline std::string WireString(std::string_view s) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(s.size());
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xff);
  out += s;
  return out;
}

// A well-formed public key of type whose key material is seed repeated: distinct seeds give
// distinct keys.
inline PublicKey FakeKey(const std::string& type, char seed) {
  return PublicKey{.type = type, .blob = WireString(type) + WireString(std::string(32, seed))};
}

// "patterns type base64" for key.
inline std::string KnownLine(const std::string& patterns, const PublicKey& key) {
  return patterns + " " + key.type + " " + core::Base64Encode(key.blob);
}

}  // namespace dovrik::sftpdl::testing
