// Placeholder definitions until the yt-dlp road lands; replaced as a whole.
#include "core/errors.h"
#include "media/service.h"
#include "media/stream_fallback.h"
#include "media/ytdlp_run.h"

namespace dovrik::media {

// Ends in an error on both paths. No job result is built, and the context, job and options are not
// looked at.
core::Result<core::JobResult> RunYtDlp(Service& svc, const core::Context&, const core::Job&,
                                       std::string_view, const NetParams&,
                                       const core::MediaOptions&) {
  // A failed yt-dlp lookup is reported with its own error, ahead of the kUnsupported one that
  // follows a successful lookup.
  if (auto cmd = svc.YtDlp(); !cmd) return core::Fail(cmd.error());
  return core::Fail(core::NewError(core::ErrorKind::kUnsupported, "download",
                                   "yt-dlp downloads are not available"));
}

std::optional<core::Result<core::JobResult>> Fallback(Service&, const core::Context&,
                                                      const core::Job&, std::string_view,
                                                      Ladder&, const NetParams&,
                                                      const core::MediaOptions&) {
  // An empty optional is neither success nor failure: it holds no Result at all, and the ladder is
  // left as it was.
  return std::nullopt;
}

core::Result<core::JobResult> RunFallback(Service&, const core::Context&, const core::Job&,
                                          std::string_view, const NetParams&,
                                          const FallbackStream&, const core::MediaOptions&) {
  // The stream is not examined; the kind is the one RunYtDlp gives.
  return core::Fail(core::NewError(core::ErrorKind::kUnsupported, "download",
                                   "stream fallbacks are not available"));
}

}  // namespace dovrik::media
