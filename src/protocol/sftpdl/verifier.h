// The host-key check of one probe, run, listing or trust: the daemon's own known_hosts file, then
// the user's files, and an optional pinned fingerprint decide whether a presented key is accepted
// (revoked beats accepted, accepted beats changed, changed beats a pin, a pin beats unknown), and
// which key types to prefer in a handshake so that a known host presents a recorded key.
//
// Threads: the files are read once when the verifier is made; Check and KnownKeyTypes may run
// from concurrent handshakes; mu_ guards the last accepted fingerprint.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "protocol/sftpdl/host_key.h"
#include "protocol/sftpdl/known_hosts.h"

namespace dovrik::sftpdl {

using WarnFunc = std::function<void(const std::string&)>;

class Verifier {
 public:
  // data_dir's "known_hosts" (when data_dir is not empty) and then user_files. Missing files and
  // non-regular files are skipped silently; an unreadable file, and each malformed line of a
  // readable one, are skipped with a warning through warn (when given).
  Verifier(const std::string& data_dir, const std::vector<std::string>& user_files,
           std::string pinned, const WarnFunc& warn = {});

  // No error when key is accepted for addr ("host:port"), else a HostKeyError.
  core::Result<void> Check(std::string_view addr, const PublicKey& key);
  // The host-key algorithms to offer for addr: the types recorded for it, file by file, "ssh-rsa"
  // as "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"; empty when the host is unknown everywhere.
  std::vector<std::string> KnownKeyTypes(std::string_view addr) const;
  // The fingerprint of the last accepted key, "" before any.
  std::string AcceptedFingerprint() const;

 private:
  std::vector<KnownHosts> dbs_;
  std::string pinned_;

  mutable std::mutex mu_;  // guards presented_
  std::string presented_;
};

// The daemon's own file under data_dir.
std::string DaemonKnownHosts(const std::string& data_dir);
// The user's ".ssh/known_hosts" under the home folder; empty when the home folder is unknown.
std::vector<std::string> DefaultUserKnownHosts();
// A process-wide Ed25519 public key that signs nothing: asking the files about it lists the keys
// they record for a host. Nullopt when it could not be made.
std::optional<PublicKey> ProbeKey();

}  // namespace dovrik::sftpdl
