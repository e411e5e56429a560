#include "protocol/sftpdl/auth.h"

#include <libssh/libssh.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "protocol/sftpdl/libssh_init.h"
#include "protocol/xfer/retry.h"
#include "protocol/sftpdl/internal/wire.h"

namespace dovrik::sftpdl {

using core::ErrorKind;

namespace {

core::Error ConnectError(ErrorKind kind, std::string message, core::Error cause = core::Error()) {
  return core::Error(core::NewError(kind, "connect", std::move(message), std::move(cause)));
}

constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";

// The cipher name of an "openssh-key-v1" blob, or nullopt when the blob cannot be read that far.
std::optional<std::string> OpenSSHCipher(std::string_view text) {
  size_t begin = text.find(kOpenSSHBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += kOpenSSHBegin.size();
  size_t end = text.find(kOpenSSHEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (char c : text.substr(begin, end - begin)) {
    if (!std::isspace(static_cast<unsigned char>(c))) b64 += c;
  }
  auto blob = core::Base64Decode(b64);
  if (!blob) return std::nullopt;
  static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!std::string_view(*blob).starts_with(kMagic) || blob->size() < kMagic.size() + 4) {
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(blob->data()) + kMagic.size();
  uint32_t len = internal::ReadUint32(p);
  if (len > blob->size() - kMagic.size() - 4) return std::nullopt;
  return blob->substr(kMagic.size() + 4, len);
}

}  // namespace

Signer::~Signer() { ssh_key_free(key_); }

bool KeyEncrypted(std::string_view text) {
  if (auto cipher = OpenSSHCipher(text)) return *cipher != "none";
  return text.find("-----BEGIN") != std::string_view::npos &&
         text.find("ENCRYPTED") != std::string_view::npos;
}

core::Result<std::shared_ptr<const Signer>> ParseKey(const core::Credential& cred) {
  EnsureLibssh();
  std::string passphrase;
  if (auto it = cred.extra.find("passphrase"); it != cred.extra.end()) passphrase = it->second;
  const bool encrypted = KeyEncrypted(cred.secret);
  if (encrypted && passphrase.empty()) {
    return core::Fail(ConnectError(ErrorKind::kAuthRequired,
                                   "the SSH private key is encrypted: set its passphrase in the "
                                   "credential"));
  }
  ssh_key key = nullptr;
  // The library would ask a callback for a missing passphrase; none is given, so an encrypted key
  // that slipped past the test above fails instead of prompting.
  int rc = ssh_pki_import_privkey_base64(cred.secret.c_str(),
                                         encrypted ? passphrase.c_str() : nullptr, nullptr,
                                         nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key) ssh_key_free(key);
    return core::Fail(
        ConnectError(ErrorKind::kAuthRequired, "invalid SSH private key or passphrase"));
  }
  return std::shared_ptr<const Signer>(std::make_shared<Signer>(key));
}

std::string LocalUser() {
  std::string name;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
    name = found->pw_name;
  }
  if (auto slash = name.rfind('\\'); slash != std::string::npos) name.erase(0, slash + 1);
  if (!name.empty()) return name;
  for (const char* var : {"USER", "USERNAME", "LOGNAME"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return "";
}

core::Result<AuthInfo> ResolveAuth(const core::Context& ctx, const core::Env& env,
                                   const Target& target, std::string_view credential_id) {
  auto found = xfer::LookupCredential(
      ctx, env, target.u.String(), credential_id,
      {core::CredentialType::kSSHKey, core::CredentialType::kSSHPassword}, "SFTP");
  if (!found) return core::Fail(found.error());
  std::optional<core::Credential> cred = std::move(found->cred);
  // A host's credential made for another account would log in as the wrong user.
  if (cred && found->by_host && !cred->username.empty() && !target.user.empty() &&
      cred->username != target.user) {
    cred.reset();
  }

  AuthInfo auth;
  auth.user = target.user;
  if (cred) {
    if (auth.user.empty()) auth.user = cred->username;
    if (auto it = cred->extra.find("hostKeyFingerprint"); it != cred->extra.end()) {
      auth.pinned = it->second;
    }
    if (cred->type == core::CredentialType::kSSHKey) {
      auto signer = ParseKey(*cred);
      if (!signer) return core::Fail(signer.error());
      auth.signer = std::move(*signer);
      auth.source = "key";
    } else {
      auth.password = cred->secret;
      auth.has_pw = true;
      auth.source = "password";
    }
  }
  if (target.has_pw && !auth.has_pw) {
    auth.password = target.pass;
    auth.has_pw = true;
    if (auth.source == "none") auth.source = "password";
  }
  if (auth.user.empty()) auth.user = LocalUser();
  if (auth.user.empty()) {
    return core::Fail(ConnectError(
        ErrorKind::kAuthRequired,
        "no SSH user name: put it in the URL (sftp://user@host/...) or in the credential"));
  }
  return auth;
}

}  // namespace dovrik::sftpdl
