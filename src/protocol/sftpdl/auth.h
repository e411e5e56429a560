// The SSH login of a session: which stored credential serves the link, the user name (link,
// credential, then the local account), the private key, the password and a pinned host-key
// fingerprint. Nothing here touches the network; every failure happens before a connection.
//
// Threads: an AuthInfo is made once per probe, run or listing and then shared read-only by all of
// its connections; the key signs under its own lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/credential.h"
#include "core/error.h"
#include "core/services.h"
#include "protocol/sftpdl/target.h"

struct ssh_key_struct;

namespace dovrik::sftpdl {

// A parsed private key. The SSH library's key object is not meant for concurrent signing, so the
// sessions of one run take turns through mu.
class Signer {
 public:
  explicit Signer(ssh_key_struct* key) : key_(key) {}
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  ssh_key_struct* key() const { return key_; }
  std::mutex& mu() const { return mu_; }

 private:
  ssh_key_struct* key_;
  mutable std::mutex mu_;
};

struct AuthInfo {
  std::string user;
  std::shared_ptr<const Signer> signer;  // null: no key
  std::string password;
  bool has_pw = false;
  std::string pinned;         // a host-key fingerprint pinned in the credential
  std::string source = "none";  // "none", "key" or "password", for logs
};

// The login for target with the task's credential id (may be empty). Task errors with op
// "connect"; a cancelled context gives its own error.
core::Result<AuthInfo> ResolveAuth(const core::Context& ctx, const core::Env& env,
                                   const Target& target, std::string_view credential_id);

// The private key of an ssh_key credential (OpenSSH or PEM text), decrypted with its extra value
// "passphrase" when protected. auth_required "the SSH private key is encrypted: set its passphrase
// in the credential" or "invalid SSH private key or passphrase", without cause.
core::Result<std::shared_ptr<const Signer>> ParseKey(const core::Credential& cred);

// Whether key text is protected by a passphrase: an OpenSSH key whose cipher is not "none", or a
// PEM key marked "ENCRYPTED".
bool KeyEncrypted(std::string_view text);

// The local account's name (domain prefix removed), else USER, USERNAME, LOGNAME; "" when none.
std::string LocalUser();

}  // namespace dovrik::sftpdl
