// The SFTP downloader: the engine's plug-in for sftp:// and scp:// links (task kind "sftp"). Every
// probe, run and listing parses the link, settles the login, builds one host-key verifier and
// opens SSH sessions with retries; a run hands its first session and a dial function for more
// (each a full SSH session under the same verifier) to the parallel transfer engine. A refused host
// key is left in the task's metadata (hostKeyFingerprint, hostKeyType, hostKeyHost,
// hostKeyStatus) so that the user can check and trust it.
//
// A feature setup makes one with default options, registers it with the engine and gives the same
// instance to the remote-files routes:
//   auto sftp = std::make_shared<sftpdl::Downloader>();
//   engine.RegisterDownloader(sftp);
//
// Thread-safety: nothing changes after construction; any number of probes, runs, listings and
// trusts may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts.h"
#include "protocol/sftpdl/known_hosts.h"
#include "protocol/xfer/state.h"

namespace dovrik::sftpdl {

struct Options {
  // The default number of connections; 4 when 0 or less.
  int64_t default_max_connections = 0;
  // The user's known_hosts files (read only); absent: the user's ~/.ssh/known_hosts.
  std::optional<std::vector<std::string>> user_known_hosts_files;
  // Kept for callers that set it: no SSH agent is ever used.
  bool disable_agent = false;
};

// The read buffer of each connection of a run.
inline constexpr int64_t kRunBufferSize = 256 * 1024;

class Downloader final : public core::Downloader {
 public:
  explicit Downloader(Options opts = {}) : opts_(std::move(opts)) {}

  // A present task of kind "" or "sftp" whose trimmed URL parses with the scheme sftp or scp (any
  // case).
  bool CanHandle(const core::Task& task) const override;
  // "sftp".
  std::string Name() const override;
  // Connects and stats the link (one retry at most); a folder is unsupported "directory: use
  // ListDir". Resumable always; the accepted fingerprint in meta hostKeyFingerprint.
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& request) override;
  // Connects with the settings' retries and runs the transfer engine over as many SSH sessions as
  // the task and the settings allow. A refused host key fails the task (auth_required, not
  // retried) and is recorded in its metadata; a later success removes all but the fingerprint.
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override;
  // The entries of the folder the link names (not stat'ed first), within five command timeouts,
  // 64 MiB received from the start of the read and kMaxListEntries entries; a cut listing has
  // truncated set. Entry links keep the user name, never the password.
  core::Result<xfer::ListResult> ListDir(const core::Context& ctx, const core::Env& env,
                                         std::string_view link);
  // Records host's key (a public-key line or the SHA256 fingerprint of the key it presents) in
  // the daemon's known_hosts; the recorded key's fingerprint. See trust.h for the refusals.
  core::Result<std::string> TrustHostKey(const core::Context& ctx, const core::Env& env,
                                         std::string_view host, std::string_view key, bool replace);

  // The entries of the daemon's known_hosts (the user's files, never written, are not listed).
  core::Result<std::vector<KnownHostEntry>> KnownHostKeys(const core::Env& env) const;
  // Removes host's entries ("host:port" or as listed) from the daemon's known_hosts, so that its
  // next key is unknown again; core::ErrNotFound when the file has none.
  core::Result<void> ForgetHostKey(const core::Env& env, std::string_view host) const;

  const Options& options() const { return opts_; }

 private:
  std::vector<std::string> UserFiles() const;

  Options opts_;
};

// The last element of a remote path, trailing slashes ignored; "/" for the root.
std::string RemoteName(std::string_view path);

}  // namespace dovrik::sftpdl
