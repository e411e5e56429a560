// The S3 downloader: the engine's plug-in for s3:// links. It settles the access (target.h),
// reads the object's metadata with a signed or anonymous HEAD (correcting Amazon's region once and
// retrying passing failures), explains refusals in plain words (error_answer.h), and hands one
// presigned source to the HTTP transfer, which owns segments, resume state and the staged file.
//
// Thread-safety: read-only after construction; probes and runs may overlap. The presign hook of
// a run is called from the HTTP transfer's connection threads at once and only reads.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/contracts.h"
#include "core/error.h"
#include "protocol/httpdl/options.h"
#include "protocol/s3/internal/sign.h"

namespace dovrik::s3 {

struct Options {
  std::shared_ptr<core::Downloader> http;  // none: a new HTTP downloader with empty options
  core::Duration request_timeout{0};       // each metadata request; 0 or less: 30 s
  const core::Clock* clock = nullptr;      // signing instants and messages; none: system clock
};

// The request hook of a signed run: presigns requests to host (ignoring case, also when a Host
// override names it) for 900 seconds at the clock's instant, and refuses any other host with
// auth_required "refusing to sign an S3 request for another host than the endpoint".
httpdl::PrepareHook Presigner(Signer signer, std::string host, const core::Clock* clock);

class Downloader final : public core::Downloader {
 public:
  explicit Downloader(Options opts = {});

  // A present task of kind "s3" or none whose trimmed URL has the scheme s3 and a host.
  bool CanHandle(const core::Task& task) const override;
  // "s3".
  std::string Name() const override;
  // The object's metadata; uses the request's url, credentialId and proxy only.
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& request) override;
  // Downloads the object through the HTTP transfer's RunSources with one presigned source.
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override;

  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

}  // namespace dovrik::s3
