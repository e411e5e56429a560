// The FTP downloader: the engine's plug-in for ftp:// and ftps:// links (task kind "ftp"). It
// probes a file (size, time, type, whether restarts are honoured), downloads it through the
// parallel transfer engine over as many FTP sessions as the task and the settings allow, the
// probing session first, and lists remote folders for the remote-files routes.
//
// A feature setup makes one with default options and registers it with the engine:
//   engine.RegisterDownloader(std::make_shared<ftpdl::Downloader>());
//
// Thread-safety: the options never change; the TLS session cache, shared by every session of this
// downloader, guards itself. Probe, Run and ListDir may run on many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/contracts.h"
#include "protocol/ftpdl/internal/tls.h"
#include "protocol/xfer/state.h"

namespace dovrik::ftpdl {

struct Options {
  // A base TLS client configuration (may be null): used as it is, never changed.
  std::shared_ptr<SSL_CTX> tls_config;
  // The protocol's default number of connections; 4 when 0 or less.
  int64_t default_max_connections = 0;
};

// The TLS client sessions a downloader keeps.
inline constexpr size_t kTLSSessionCacheSize = 64;

class Downloader final : public core::Downloader {
 public:
  // With a TLS session cache of its own (kTLSSessionCacheSize sessions).
  explicit Downloader(Options opts = {});

  // A present task of kind "" or "ftp" whose trimmed URL parses with the scheme ftp or ftps (any
  // case).
  bool CanHandle(const core::Task& task) const override;
  // "ftp".
  std::string Name() const override;
  // Connects and inspects the link (one retry at most); the session is closed on return. A folder
  // is unsupported "directory: use ListDir".
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& request) override;
  // Connects (with the settings' retries), reports name, "tls" and "lastModified", and hands the
  // probing session and a dial function to the transfer engine; its result unchanged.
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override;
  // The entries of the folder the link names, within 5 command timeouts, 64 MiB of listing data
  // and kMaxListEntries entries; a listing cut at a bound is returned with truncated set. Entry
  // links keep the user name, never the password.
  core::Result<xfer::ListResult> ListDir(const core::Context& ctx, const core::Env& env,
                                         std::string_view link);

  const Options& options() const { return opts_; }

 private:
  Options opts_;
  std::shared_ptr<TLSSessionCache> sessions_;
};

// The last element of a slash-separated path, trailing slashes ignored; "" for "", "/", "." and
// "..".
std::string RemoteBase(std::string_view path);

}  // namespace dovrik::ftpdl
