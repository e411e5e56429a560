/*
 * Turns a media address into a probe result or a finished download. Run validates the address,
 * merges options and network parameters, then settles on one engine: a name kept in the job state
 * wins, otherwise SelectEngine picks under the cookie policy. Native work goes to NativeRunner or,
 * when the state holds a fallback stream, to RunFallback. The rest goes to yt-dlp, whose failure
 * may lead to a sniff of the content and a second attempt by the native engine.
 */
#include "media/internal/downloader.h"

#include <optional>
#include <utility>

#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "media/internal/fallback.h"
#include "media/internal/info.h"
#include "media/internal/ladder.h"
#include "media/internal/names/names.h"
#include "media/internal/params.h"
#include "media/internal/service_deps.h"
#include "media/internal/stream_fallback.h"
#include "media/internal/streams.h"
#include "media/internal/task_rules.h"
#include "media/internal/ytdlp_run.h"
#include "media/service.h"
#include "security/redact.h"

namespace dovrik::media {
namespace {

constexpr int kTaskInfo = static_cast<int>(core::Level::kInfo);

// "native" with the kind "hls" gives "native-hls"; another engine passes through and its kind is
// dropped.
std::string EngineLabel(const std::string& engine, const std::string& kind) {
  return engine == "native" ? "native-" + kind : engine;
}

// Whether yt-dlp's failure may mean the address is a stream it does not know.
bool HandsOver(std::string_view reason) {
  // A reason outside these three makes Run return yt-dlp's own failure without a sniff.
  return reason == "tool_missing" || reason == "unsupported_url" || reason == "extractor_failed";
}

}  // namespace

std::string Downloader::Name() const { return "media"; }

bool Downloader::CanHandle(const core::Task& task) const { return task.kind == core::Kind::kMedia; }

core::Result<core::ProbeResult> Downloader::Probe(const core::Context& ctx, const core::Env&,
                                                  const core::ProbeRequest& request) {
  InfoRequest req{.url = request.url,
                  .cookies = request.cookies,
                  .referer = request.referer,
                  .headers = request.headers,
                  .proxy = request.proxy};
  auto info = InfoFor(*svc_, ctx, request.credential_id, std::move(req));
  if (!info) return core::Fail(info.error());
  // Whether a page is live is known only from its description, so this check has to follow
  // InfoFor.
  if (info->is_live && !svc_->allow_live()) {
    return core::Fail(core::NewError(core::ErrorKind::kUnsupported, "probe",
                                     "live streams are not supported"));
  }
  std::string title = info->title;
  if (info->playlist && !info->playlist->title.empty()) title = info->playlist->title;

  const auto settings = DepsOf(*svc_).Settings();
  std::string ext = settings->media.preferred_container;
  if (ext.empty()) ext = "mp4";
  // A zero or negative limit becomes 200, so FileName gets a positive length.
  int max = static_cast<int>(settings->security.max_filename_length);
  if (max <= 0) max = 200;

  core::ProbeResult out;
  out.url = request.url;
  out.final_url = info->webpage_url;
  out.kind = core::Kind::kMedia;
  out.name = names::FileName(title, ext, max);
  out.size = ProbeSize(info->formats);
  out.resumable = true;
  out.category = "video";
  out.meta["mediaTitle"] = title;
  out.meta["mediaExtractor"] = info->extractor;
  // The move comes last because the lines above still read the title, formats and extractor from
  // info.
  out.media = std::move(*info);
  return out;
}

core::Result<core::JobResult> Downloader::Run(const core::Context& ctx, const core::Job& given) {
  // The engine always hands a reporter; a bare job (a caller nobody watches) gets a silent one.
  std::optional<core::Job> own;
  // The given job is const, so the silent reporter goes into a copy. That copy must live as long
  // as job, which refers to it.
  if (!given.report) {
    own = given;
    own->report = std::make_shared<core::NullReporter>();
  }
  const core::Job& job = own ? *own : given;
  core::Reporter& report = *job.report;
  Service& svc = *svc_;
  const MediaDeps deps = DepsOf(svc);

  // Cleared before the first step that can fail, so that even a rejected address does not show the
  // reason of an earlier run.
  report.Meta("mediaError", "");
  if (auto ok = ValidateURL(job.task.url); !ok) return core::Fail(ok.error());
  const auto settings = deps.Settings();
  const core::MediaOptions options = Effective(job.task.options.media, settings->media);
  NetParams params;
  if (auto r = TaskParams(ctx, deps, job.task, params); !r) return core::Fail(r.error());
  auto policy_r = CookiesPolicy(settings->media, job.task.options.cookies_policy);
  if (!policy_r) return core::Fail(policy_r.error());
  const std::string policy = *policy_r;
  const NativeSource source = SourceOf(deps, job, params);

  StateEngine chosen = EngineOfState(job.state);
  // Selection happens only when the state yields no engine, so changed options do not switch a
  // resumed task to another engine.
  if (chosen.engine.empty()) {
    // UnderPolicy supplies the cookie flag, so the client is built inside the call. The choice is
    // written only on success.
    auto pick = [&](bool with_cookies) -> core::Result<void> {
      auto client = source.client(with_cookies);
      if (!client) return core::Fail(client.error());
      auto got = SelectEngine(ctx, job.task.url, options.engine, client->get());
      if (!got) return core::Fail(got.error());
      chosen = StateEngine{.engine = got->engine, .kind = got->kind};
      return {};
    };
    if (auto picked = UnderPolicy(policy, source.cookies, pick); !picked) {
      return core::Fail(picked.error());
    }
  }
  report.Meta("mediaEngine", EngineLabel(chosen.engine, chosen.kind));
  svc.log().Debug("media task", {{"task", job.task.id},
                                 {"engine", chosen.engine},
                                 {"kind", chosen.kind},
                                 {"url", security::RedactURL(job.task.url)}});

  const NativeRunner native = NativeRunnerOf(svc);
  if (chosen.engine == "native") {
    if (auto stream = FallbackOf(job.state)) {
      stream->kind = chosen.kind;
      report.Log(kTaskInfo, "the download resumes from the stream the page loaded",
                 {{"stream", security::RedactMediaURL(stream->url)}});
      return RunFallback(svc, ctx, job, policy, params, *stream, options);
    }
    return native.RunNative(ctx, job, policy, chosen.kind, source, options);
  }

  auto res = RunYtDlp(svc, ctx, job, policy, params, options);
  // A context that has ended stops here too, so a cancelled task never starts a sniff.
  if (res || ctx.IsDone()) return res;
  const core::Error failure = res.error();
  const std::string engine = core::AsciiLower(options.engine);
  // Only an empty engine or "auto", in whatever letter case, may hand over. A task that names
  // yt-dlp keeps its failure.
  if (!(engine.empty() || engine == "auto") || !HandsOver(Reason(failure))) return res;

  std::string kind;
  auto sniff = [&](bool with_cookies) -> core::Result<void> {
    auto client = source.client(with_cookies);
    if (!client) return core::Fail(client.error());
    auto got = SniffKind(ctx, **client, job.task.url);
    if (!got) return core::Fail(got.error());
    kind = *got;
    return {};
  };
  // The sniff's own error is dropped: if it fails or finds no kind, the caller gets yt-dlp's
  // error. The context is checked first, so a cancel during the sniff is reported as such.
  const bool sniffed = UnderPolicy(policy, source.cookies, sniff).has_value();
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  if (!sniffed || kind.empty()) return res;
  report.Log(kTaskInfo,
             "yt-dlp does not read this address; its content is a stream, read by the native "
             "engine",
             {});
  // Both entries are set again so that they no longer describe the yt-dlp attempt while the native
  // engine runs.
  report.Meta("mediaError", "");
  report.Meta("mediaEngine", "native-" + kind);
  return native.RunNative(ctx, job, policy, kind, source, options);
}

}  // namespace dovrik::media
