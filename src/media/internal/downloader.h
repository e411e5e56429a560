// The media downloader: the engine's plug-in for tasks of the kind "media". It answers probes
// through the information flow, decides which engine reads a task (the one an earlier run left in
// the job state, else the one chosen for the address under the cookie policy), runs the native
// engine or the yt-dlp road, resumes a stream fallback, and hands an address over to the native
// engine when yt-dlp cannot read it but its content is a stream.
//
// A feature setup makes one over the media service and registers it with the engine:
//   hooks.RegisterDownloader(std::make_shared<media::Downloader>(svc));
//
// Thread-safety: holds only the shared service, which guards itself; Probe and Run of different
// tasks may run on many threads at once.
#pragma once

#include <memory>
#include <string>

#include "core/contracts.h"

namespace dovrik::media {

class Service;

class Downloader final : public core::Downloader {
 public:
  explicit Downloader(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}

  // "media".
  std::string Name() const override;
  // A task of the kind "media", and nothing else.
  bool CanHandle(const core::Task& task) const override;
  // The page's information with the request's credential, named after its (playlist) title in
  // the preferred container, with the size the formats suggest. Live media is unsupported "live
  // streams are not supported" unless the service allows it.
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& request) override;
  // Downloads the task with the engine of its state or the one chosen now; see the file comment.
  // A failure is a task error (with "mediaError" where a reason stands for it), or the context's
  // error once ctx ended.
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override;

 private:
  const std::shared_ptr<Service> svc_;
};

}  // namespace dovrik::media
