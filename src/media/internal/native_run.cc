/*
 * Runs one native download from start to end. RunNative lets the injected cookie policy decide how
 * often and with which cookies a try is made; each try builds its own client and goes through
 * NativeOnce, which turns settings and options into the engine's input and picks the engine by
 * kind. The result of a successful try travels back through a local variable, since the policy
 * reports only whether cookies were used. Failures are sorted out after the last try.
 */
#include "media/internal/native_run.h"

#include <optional>

#include "core/errors.h"
#include "media/dash/plans.h"
#include "media/direct/probe.h"
#include "media/hls/plans.h"
#include "media/internal/task_rules.h"

namespace dovrik::media {

core::Result<core::JobResult> NativeRunner::RunNative(const core::Context& ctx,
                                                      const core::Job& job, std::string_view policy,
                                                      std::string_view kind,
                                                      const NativeSource& source,
                                                      const core::MediaOptions& options) const {
  std::optional<core::JobResult> result;
  auto attempt = [&](bool with_cookies) -> core::Result<void> {
    // Under "always" the cookies go out on the first try, so there was no refusal to tell the user
    // about.
    if (with_cookies && policy != "always" && job.report) {
      job.report->Log(static_cast<int>(core::Level::kInfo),
                      "the address refused the request without cookies: the cookies of the "
                      "download are given",
                      {});
    }
    auto client = source.client(with_cookies);
    if (!client) return core::Fail(client.error());
    auto got = NativeOnce(ctx, job, *client, source.url, kind, options);
    if (!got) return core::Fail(got.error());
    result = std::move(*got);
    return {};
  };
  auto tried = under_policy(policy, source.cookies, attempt);
  core::Error err = tried ? core::Error() : tried.error();
  if (!err && result) return std::move(*result);
  // Reached when the policy reports success although no try stored a result, so the caller still
  // gets an error rather than an empty optional.
  if (!err)
    err = core::NewError(core::ErrorKind::kInternal, "", "the native download gave no result");
  // Checked only after a failure: a download that finished just before the cancel is still
  // returned. It comes before the reason is recorded, so a cancelled task gets no "mediaError".
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  auto te = core::AsTaskError(err);
  const std::string reason = reason_of ? reason_of(err) : std::string();
  // Several kinds can share one reason. A DNS error with the reason "network" keeps its own kind,
  // which is not the kind of "network", so nothing is recorded for it.
  if (!reason.empty() && te->kind == core::MediaErrorKind(reason) && job.report) {
    job.report->Meta("mediaError", reason);
  }
  return core::Fail(core::Error(te));
}

core::Result<core::JobResult> NativeRunner::NativeOnce(const core::Context& ctx,
                                                       const core::Job& job,
                                                       std::shared_ptr<const fetch::Client> client,
                                                       std::string_view url, std::string_view kind,
                                                       const core::MediaOptions& options) const {
  native::Env env{.fetch = std::move(client), .logger = logger};
  if (ffmpeg_runner) {
    if (auto r = ffmpeg_runner()) {
      env.ffmpeg = std::move(*r);
    } else {
      // A missing ffmpeg does not stop the run here; the error travels in the environment for the
      // engine to deal with.
      env.ffmpeg_err = r.error();
    }
  }
  // Fetched once, so the values below come from the same snapshot even if the settings change
  // meanwhile. Without settings the defaults of native::Options stay.
  const auto s = settings ? settings() : nullptr;
  native::Options nopts{.container = options.container,
                        .audio_only = kind == "file" && options.audio_only,
                        .audio_format = options.audio_format,
                        .audio_quality = options.audio_quality,
                        .embed_subtitles = options.embed_subtitles};
  if (s) {
    nopts.concurrency = static_cast<int>(s->media.concurrent_fragments);
    nopts.state_interval = std::chrono::milliseconds(s->downloads.state_save_interval_ms);
    nopts.max_name_len = static_cast<int>(s->security.max_filename_length);
  }
  // A limit of 0 or less would leave no room for a name; 200 is also the default of the names
  // functions.
  if (nopts.max_name_len <= 0) nopts.max_name_len = 200;
  // Used by HLS and DASH only. A direct file has no tracks to select from, which is why audio_only
  // is also set in the options above when kind is "file".
  const native::Selection sel{.format_id = options.format_id,
                              .max_height = static_cast<int>(options.max_height),
                              .video_codec = options.video_codec,
                              .audio_codec = options.audio_codec,
                              .audio_language = options.audio_language,
                              .audio_only = options.audio_only,
                              .subtitles = options.subtitles};
  const std::string title = NativeTitle(job.task);
  if (kind == "dash") return dash::Download(ctx, env, job, url, title, sel, nopts);
  if (kind == "file") {
    return direct::Download(ctx, env, job, url, options.audio_url, title, nopts);
  }
  // Any kind other than "dash" and "file" ends up here, so a new kind needs its own branch above.
  return hls::Download(ctx, env, job, url, title, sel, nopts);
}

}  // namespace dovrik::media
