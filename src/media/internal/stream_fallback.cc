#include "media/internal/stream_fallback.h"

#include <memory>

#include "core/errors.h"
#include "core/log.h"
#include "media/internal/info.h"
#include "media/internal/native_run.h"
#include "media/internal/recipes.h"
#include "media/internal/service_deps.h"
#include "media/internal/streams.h"
#include "media/internal/ytdlp_run.h"
#include "media/service.h"
#include "security/redact.h"

namespace dovrik::media {
namespace {

std::string KindOfExtractor(std::string_view extractor) {
  if (extractor == "native-hls") return "hls";
  if (extractor == "native-dash") return "dash";
  return "file";
}

}  // namespace

std::optional<core::Result<core::JobResult>> Fallback(Service& svc, const core::Context& ctx,
                                                      const core::Job& job,
                                                      std::string_view policy, Ladder& ladder,
                                                      const NetParams& params,
                                                      const core::MediaOptions& options) {
  const RecipeBook::PageStreams known = svc.recipes().PageStreamsOf(job.task.url,
                                                                    svc.clock().Now());
  if (known.streams.empty() || options.playlist) return std::nullopt;

  const StreamsRequest request{.streams = known.streams,
                               .hint_duration = known.duration > 0 ? known.duration : 0,
                               .user_agent = params.user_agent};
  // What a stream's host may see of the task: never its cookies, secret headers or login.
  NetParams reduced;
  reduced.url = params.url;
  reduced.referer = params.referer;
  reduced.user_agent = params.user_agent;
  reduced.headers = WithoutCookie(&params.headers);
  reduced.proxy = params.proxy;

  Step step;
  auto info = TryStreams(ctx, ladder, DepsOf(svc), reduced, request, &step);
  if (!info) return core::Result<core::JobResult>(core::Fail(ladder.FailureError(ctx)));

  FallbackStream stream{
      .url = step.url, .referer = step.referer, .kind = KindOfExtractor(info->extractor)};
  if (stream.kind == "file") {
    if (const auto* f = FallbackFormat(info->formats, options.max_height); f && !f->url.empty()) {
      stream.url = f->url;
      stream.audio_url = f->audio_url;
    }
  }
  if (job.report) {
    job.report->Log(static_cast<int>(core::Level::kInfo),
                    "the site refused yt-dlp twice: the stream the page loaded is downloaded "
                    "instead",
                    {{"stream", security::RedactMediaURL(stream.url)}});
    job.report->Meta("mediaEngine", "native-" + stream.kind);
  }
  return RunFallback(svc, ctx, job, policy, reduced, stream, options);
}

const core::MediaFormat* FallbackFormat(const std::vector<core::MediaFormat>& formats,
                                        int64_t max_height) {
  const core::MediaFormat* within = nullptr;
  const core::MediaFormat* above = nullptr;
  for (const auto& f : formats) {
    if (f.drm) continue;
    if (max_height <= 0 || f.height <= max_height) {
      if (!within || f.height > within->height) within = &f;
    } else if (!above || f.height < above->height) {
      above = &f;
    }
  }
  return within ? within : above;
}

core::Result<core::JobResult> RunFallback(Service& svc, const core::Context& ctx,
                                          const core::Job& job, std::string_view policy,
                                          const NetParams& params, const FallbackStream& stream,
                                          const core::MediaOptions& options) {
  NetParams record;
  record.url = stream.url;
  record.referer = stream.referer.empty() ? params.referer : stream.referer;
  record.user_agent = params.user_agent;
  record.proxy = params.proxy;
  record.headers = WithoutCookie(&params.headers);

  core::MediaOptions opts = options;
  opts.format_id.clear();
  opts.audio_url = stream.audio_url;

  core::Job copy = job;
  copy.report = std::make_shared<FallbackReporter>(job.report, stream);

  const NativeSource source = SourceOf(DepsOf(svc), job, record);
  auto got = NativeRunnerOf(svc).RunNative(ctx, copy, policy, stream.kind, source, opts);
  // The next start goes through yt-dlp again rather than resuming a stream that failed.
  if (!got && !ctx.IsDone()) SaveYtDlpState(job);
  return got;
}

}  // namespace dovrik::media
