// The HTTP downloader: the engine's plug-in for http and https tasks, shared by every task of the
// process. It holds the construction options, the learned host limits and a pool of copy buffers;
// each run or probe gets a Requester of its own from it (downloader.cc holds the run loop).
//
// Thread-safety: the options never change after construction, the host statistics and the buffer
// pool guard themselves, so one Downloader is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/http.h"
#include "core/services.h"
#include "core/task.h"
#include "protocol/httpdl/options.h"
#include "protocol/httpdl/ticker.h"
#include "protocol/httpdl/transport_users.h"

namespace dovrik::httpdl {

class Requester;

class Downloader final : public core::Downloader {
 public:
  // Applies the defaults and makes a host table when opts has none. Never fails.
  explicit Downloader(Options opts = {});
  ~Downloader() override;

  // A present task of kind "http" or none whose URL is an absolute http(s) URL.
  bool CanHandle(const core::Task& task) const override;
  // "http".
  std::string Name() const override;
  // What the link serves, learned without transferring it (invalid_input "not an http(s) URL").
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& req) override;
  // RunSources without explicit sources.
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override;
  // Downloads the job's task from sources (the task's own URL only when none are given), then
  // from its mirrors, into the part file of job.temp_dir; the result names the staged part file.
  // A remote file that changes, or a server that stops serving ranges, restarts the run once
  // each; a web page (text/html) answering where the first answer was none ends it with http
  // "the server answered with a web page instead of the file".
  core::Result<core::JobResult> RunSources(const core::Context& ctx, const core::Job& job,
                                           const std::vector<SourceSpec>& sources);
  // Probe of one URL with the header map and hook of a source.
  core::Result<core::ProbeResult> ProbeSource(const core::Context& ctx, const core::Env& env,
                                              const std::string& url,
                                              const std::optional<core::Header>& header,
                                              PrepareHook prepare);
  const std::shared_ptr<HostStats>& Hosts() const { return hosts_; }

  const Options& options() const { return opts_; }
  const std::shared_ptr<HostStats>& hosts() const { return hosts_; }

  // The configuration of a run or a probe of task: the settings snapshot of env (the built-in
  // settings without a getter), then the task's overrides, then the defaults and clamps.
  RunConfig ResolveConfig(const core::Env& env, const core::Task& task) const;

  // The requester of one run (report set) or one probe (report null). Errors are task errors:
  // internal "no HTTP client factory" without one, else the factory's error as classified.
  core::Result<std::unique_ptr<Requester>> NewRequester(const core::Context& ctx,
                                                        const core::Env& env,
                                                        const core::Task& task,
                                                        std::shared_ptr<core::Reporter> report);

  // A buffer of n bytes, reused from the pool when one holds n to less than 2n. Thread-safe.
  std::vector<char> GetBuf(size_t n);
  // Gives a buffer back for reuse.
  void PutBuf(std::vector<char> buf);

  // The runs sharing each client transport, for closing its idle connections after the last.
  TransportUsers& transport_users() const { return transport_users_; }

  // The thread that reports for the transfers running on their caller's thread alone.
  Ticker& ticker() { return ticker_; }
  // Counts a thread started for a connection of a segmented transfer (beyond the one its
  // caller's thread runs); ConnectionThreads tells how many so far, for tests.
  void CountConnectionThread() { connection_threads_.fetch_add(1, std::memory_order_relaxed); }
  int64_t ConnectionThreads() const { return connection_threads_.load(); }

 private:
  Options opts_;
  std::shared_ptr<HostStats> hosts_;

  std::mutex pool_mu_;  // guards pool_
  std::vector<std::vector<char>> pool_;
  std::atomic<int64_t> connection_threads_{0};
  mutable TransportUsers transport_users_;  // runs hold the downloader const
  Ticker ticker_;
};

// The shared downloader with opts.
std::shared_ptr<Downloader> New(Options opts = {});

// The HTTP transfer of a protocol that runs on it with sources of its own (S3, WebDAV): http as
// this package's downloader, for a job with an HTTP client factory and a reporter. Internal errors
// (op "connect"): "incomplete job", "the HTTP downloader cannot run <protocol> sources".
core::Result<Downloader*> SourceRunner(const std::shared_ptr<core::Downloader>& http,
                                       const core::Job& job, std::string_view protocol);

}  // namespace dovrik::httpdl
