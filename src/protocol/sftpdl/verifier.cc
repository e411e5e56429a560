/*
 * Parses known_hosts files into lists once, in the constructor, and answers later host-key
 * questions from those lists without reading the files again. Check folds the verdicts of all
 * lists into three flags, and a fixed ladder of tests turns them into acceptance or a
 * HostKeyError. KnownKeyTypes puts a throwaway key to the same lists only to read back what they
 * record for a host. The lists do not change after construction, so the last accepted fingerprint
 * is the one thing that needs the mutex.
 */
#include "protocol/sftpdl/verifier.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "protocol/sftpdl/internal/wire.h"

namespace dovrik::sftpdl {

namespace {

// A known_hosts file larger than this is not a list of hosts.
constexpr int64_t kMaxKnownHosts = int64_t{64} << 20;

// The SSH string form: a four-byte length, then the bytes, so "ssh-ed25519" is preceded by the
// length 11.
std::string WireString(std::string_view s) {
  std::string out;
  internal::AppendUint32(out, static_cast<uint32_t>(s.size()));
  out += s;
  return out;
}

// pkey stays null when any step up to key generation fails, so one test covers them all. The
// private half is freed here; only the 32 public bytes leave the function.
std::optional<PublicKey> MakeProbeKey() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx && EVP_PKEY_keygen_init(ctx) > 0) EVP_PKEY_keygen(ctx, &pkey);
  EVP_PKEY_CTX_free(ctx);
  if (!pkey) return std::nullopt;
  unsigned char raw[32];
  size_t len = sizeof(raw);
  bool ok = EVP_PKEY_get_raw_public_key(pkey, raw, &len) > 0 && len == sizeof(raw);
  EVP_PKEY_free(pkey);
  if (!ok) return std::nullopt;
  return PublicKey{.type = "ssh-ed25519",
                   .blob = WireString("ssh-ed25519") +
                           WireString(std::string_view(reinterpret_cast<char*>(raw), len))};
}

}  // namespace

std::string DaemonKnownHosts(const std::string& data_dir) { return data_dir + "/known_hosts"; }

std::vector<std::string> DefaultUserKnownHosts() {
  std::string home = platform::UserHomeDir();
  if (home.empty()) return {};
  return {home + "/.ssh/known_hosts"};
}

// The static is initialised once even when handshakes race to it. A failed attempt is kept too,
// and is not retried.
std::optional<PublicKey> ProbeKey() {
  static const std::optional<PublicKey> key = MakeProbeKey();
  return key;
}

Verifier::Verifier(const std::string& data_dir, const std::vector<std::string>& user_files,
                   std::string pinned, const WarnFunc& warn)
    : pinned_(core::TrimSpace(pinned)) {
  std::vector<std::string> files;
  if (!data_dir.empty()) files.push_back(DaemonKnownHosts(data_dir));
  files.insert(files.end(), user_files.begin(), user_files.end());
  for (const std::string& path : files) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is read, while a pipe is skipped
    // before opening it could block.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto text = platform::ReadFileLimited(path, kMaxKnownHosts);
    if (!text) {
      if (warn) {
        warn("ignoring unreadable known_hosts file " + path + ": " + text.error().Message());
      }
      continue;
    }
    WarnFunc line_warn;
    if (warn) {
      line_warn = [&](const std::string& why) {
        warn("ignoring a malformed entry of known_hosts file " + path + ": " + why);
      };
    }
    dbs_.push_back(KnownHosts::Parse(*text, line_warn));
  }
}

core::Result<void> Verifier::Check(std::string_view addr, const PublicKey& key) {
  const std::string fp = Fingerprint(key);
  const std::string host = NormalizeHost(addr);
  bool revoked = false, accepted = false, other_keys = false;
  for (const KnownHosts& db : dbs_) {
    auto answer = db.Check(addr, key);
    if (answer.verdict == KnownHosts::Verdict::kRevoked) revoked = true;
    if (answer.verdict == KnownHosts::Verdict::kAccepted) accepted = true;
    // An answer of kOther with no known keys does not count as a changed key.
    if (answer.verdict == KnownHosts::Verdict::kOther && !answer.known.empty()) other_keys = true;
  }
  auto refuse = [&](HostKeyStatus status) {
    return core::Fail(NewHostKeyError(host, key.type, fp, status));
  };
  if (revoked) return refuse(HostKeyStatus::kRevoked);
  // One list that accepts is enough, even if another records a different key, but a pin must still
  // match.
  if (accepted) {
    if (!pinned_.empty() && !FingerprintEqual(pinned_, fp)) return refuse(HostKeyStatus::kMismatch);
  } else if (other_keys) {
    return refuse(HostKeyStatus::kChanged);
  } else if (!pinned_.empty()) {
    if (!FingerprintEqual(pinned_, fp)) return refuse(HostKeyStatus::kMismatch);
  } else {
    return refuse(HostKeyStatus::kUnknown);
  }
  // Reached only on acceptance: a refusal leaves the earlier fingerprint in place.
  std::lock_guard lock(mu_);
  presented_ = fp;
  return {};
}

std::vector<std::string> Verifier::KnownKeyTypes(std::string_view addr) const {
  std::vector<std::string> out;
  auto probe = ProbeKey();
  if (!probe) return out;
  auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (const KnownHosts& db : dbs_) {
    for (const PublicKey& k : db.Check(addr, *probe).known) {
      // One RSA key can sign under three algorithm names; the SHA-2 ones go first so that they are
      // preferred.
      if (k.type == "ssh-rsa") {
        add("rsa-sha2-512");
        add("rsa-sha2-256");
        add("ssh-rsa");
      } else {
        add(k.type);
      }
    }
  }
  return out;
}

std::string Verifier::AcceptedFingerprint() const {
  std::lock_guard lock(mu_);
  return presented_;
}

}  // namespace dovrik::sftpdl
