/*
 * Decides whether a server's host key may be trusted and records it. TrustHostKey turns the host
 * into an address and has ResolveHostKey produce a key, either from the text itself or, for a
 * fingerprint, through FetchHostKey's scans of the server. The Verifier's verdict on that key then
 * selects between returning, refusing and writing. A mutex shared by all callers covers the
 * verdict and the write, but not the scans.
 */
#include "protocol/sftpdl/trust.h"

#include <mutex>

#include "core/errors.h"
#include "core/text.h"
#include "protocol/sftpdl/client.h"
#include "protocol/sftpdl/known_hosts.h"
#include "protocol/sftpdl/verifier.h"

namespace dovrik::sftpdl {

using core::ErrorKind;

namespace {

core::Error ConflictError(std::string text) {
  return core::WithMessage(core::ErrConflict, core::ErrConflict.Message() + ": " + text);
}

}  // namespace

core::Result<PublicKey> FetchHostKey(const core::Context& ctx, const core::Env& env,
                                     std::string_view addr, std::string_view fingerprint) {
  // The first scan names no algorithm; the later ones ask for one key type each, so that a server
  // with several host keys can be asked for every one. The RSA names share a group because they
  // are signature algorithms over the same kind of key.
  const std::vector<std::vector<std::string>> groups = {
      {},
      {"ssh-ed25519"},
      {"ecdsa-sha2-nistp256"},
      {"ecdsa-sha2-nistp384"},
      {"ecdsa-sha2-nistp521"},
      {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"},
  };
  std::optional<PublicKey> last;
  core::Error first_failure;
  for (const auto& algos : groups) {
    auto key = ScanHostKey(ctx, env, addr, algos);
    if (!key) {
      // Cancellation ends the search at once. Any other failure moves on, since a server may
      // simply lack that key type.
      if (auto err = ctx.Err()) return core::Fail(err);
      // Kept only until some scan succeeds, and reported only if none does: when all six fail, the
      // caller sees the first error.
      if (!last && !first_failure) first_failure = key.error();
      continue;
    }
    if (FingerprintEqual(Fingerprint(*key), fingerprint)) return key;
    last = std::move(*key);
  }
  if (!last) {
    return core::Fail(core::Error(Classify(first_failure, "connect", addr)));
  }
  // Names the last key seen: if the Ed25519 and nistp256 scans succeed without a match and the
  // rest fail, the nistp256 key is reported.
  auto hk = NewHostKeyError(NormalizeHost(addr), last->type, Fingerprint(*last),
                            HostKeyStatus::kMismatch);
  // hk goes along as the cause, which lets TrustHostKey find the HostKeyError and its status
  // inside the task error.
  auto te = core::NewError(ErrorKind::kAuthRequired, "connect", hk.Message(), hk);
  te->host = std::string(addr);
  return core::Fail(core::Error(te));
}

core::Result<PublicKey> ResolveHostKey(const core::Context& ctx, const core::Env& env,
                                       std::string_view addr, std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  // A full key is tried first and needs no connection; only a fingerprint leads to a scan.
  if (auto key = ParseAuthorizedKey(t)) return key;
  if (NormalizeFingerprint(t).second) return FetchHostKey(ctx, env, addr, t);
  return core::Fail(ConnError(ErrorKind::kInvalidInput,
                              "expected an SSH public key or a SHA256 fingerprint"));
}

core::Result<std::string> TrustHostKey(const core::Context& ctx, const core::Env& env,
                                       std::string_view host, std::string_view key_or_fingerprint,
                                       bool replace, const std::vector<std::string>& user_files) {
  if (env.data_dir.empty()) {
    return core::Fail(ConnError(ErrorKind::kInternal, "sftp: no data directory"));
  }
  auto addr = HostPort(host);
  if (!addr) {
    return core::Fail(ConnError(ErrorKind::kInvalidInput,
                                "invalid host: " + addr.error().Message(), addr.error()));
  }
  // Runs before the lock is taken, because it may contact the server up to six times and would
  // hold up other callers.
  auto key = ResolveHostKey(ctx, env, *addr, key_or_fingerprint);
  if (!key) {
    if (auto te = core::As<core::TaskError>(key.error());
        te && te->kind == ErrorKind::kAuthRequired) {
      // Both the kind and the status must match: other authentication failures are returned
      // unchanged below.
      if (auto hk = core::As<HostKeyError>(key.error());
          hk && hk->status == HostKeyStatus::kMismatch) {
        return core::Fail(ConflictError(
            fmt::format("{} presents another key now ({} {}): check its fingerprint again",
                        hk->host, hk->key_type, hk->fingerprint)));
      }
    }
    return core::Fail(key.error());
  }
  const std::string fp = Fingerprint(*key);
  const std::string normalized = NormalizeHost(*addr);
  // Check and write as one step, so that two requests never both find a host unknown.
  static std::mutex trust_mu;
  std::lock_guard lock(trust_mu);
  Verifier verifier(env.data_dir, user_files, "");
  auto checked = verifier.Check(*addr, *key);
  // A key that already passes is not written again, even when replace is set.
  if (checked) return fp;
  const core::Error& verdict = checked.error();
  auto hk = core::As<HostKeyError>(verdict);
  if (!hk) return core::Fail(verdict);
  switch (hk->status) {
    // replace is not consulted here, so it cannot override a revocation.
    case HostKeyStatus::kRevoked:
      return core::Fail(ConflictError(fmt::format(
          "the key {} {} of {} is marked @revoked in a known_hosts file: it cannot be trusted",
          key->type, fp, normalized)));
    case HostKeyStatus::kChanged:
      if (!replace) {
        return core::Fail(ConflictError(fmt::format(
            "another key is recorded for {} (possible man-in-the-middle): check {} {} with the "
            "server's administrator, then replace the recorded key explicitly",
            normalized, key->type, fp)));
      }
      // A changed key with replace set is written just like an unknown one, which needs no
      // replace.
      [[fallthrough]];
    case HostKeyStatus::kUnknown:
      // The write goes to the file derived from data_dir; user_files are given only to the
      // Verifier.
      if (auto ok = WriteKnownHost(DaemonKnownHosts(env.data_dir), *addr, *key); !ok) {
        return core::Fail(ok.error());
      }
      return fp;
    default:
      return core::Fail(verdict);
  }
}

}  // namespace dovrik::sftpdl
