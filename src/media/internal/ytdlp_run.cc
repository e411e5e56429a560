/*
 * Runs one media task through yt-dlp. RunYtDlp builds a YtDlpRoad for a single run; Run prepares
 * the command, the settings and the attempt ladder, and the ladder calls Attempt for each step it
 * tries. A successful Attempt leaves its files in output_, which Succeeded turns into the job
 * result; otherwise Failed picks the error or hands the task to the stream fallback. The two retry
 * flags belong to the run and not to a step, so a later step cannot repeat a retry already spent.
 */
#include "media/internal/ytdlp_run.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/cookie_source.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "media/internal/copies.h"
#include "media/internal/drm.h"
#include "media/internal/info.h"
#include "media/internal/ladder.h"
#include "media/internal/recipes.h"
#include "media/internal/service_deps.h"
#include "media/internal/stream_fallback.h"
#include "media/internal/task_rules.h"
#include "media/service.h"
#include "media/ytdlp/failure.h"
#include "media/ytdlp/runner.h"
#include "security/redact.h"

namespace dovrik::media {
namespace {

namespace fs = std::filesystem;

// Passed to UpdateStaleYtDlp as the time limit of an update made in the middle of a download.
constexpr auto kStaleUpdateLimit = std::chrono::minutes(30);

int LevelOf(core::Level level) { return static_cast<int>(level); }

// One yt-dlp road of one task: what every attempt of the run shares.
class YtDlpRoad {
 public:
  YtDlpRoad(Service& svc, const core::Context& ctx, const core::Job& job, std::string_view policy,
            const NetParams& params, const core::MediaOptions& options)
      : svc_(svc),
        ctx_(ctx),
        job_(job),
        policy_(policy),
        params_(params),
        options_(options),
        deps_(DepsOf(svc)) {}

  core::Result<core::JobResult> Run();

 private:
  core::Result<void> Attempt(const core::Context& actx, const Step& step);
  core::Result<core::JobResult> Succeeded(const Step& step);
  core::Result<core::JobResult> Failed();
  // A job may come without a reporter; its log lines are then dropped.
  void Log(core::Level level, std::string_view message, core::StringMap attrs = {}) const {
    if (job_.report) job_.report->Log(LevelOf(level), message, attrs);
  }

  // The references are borrowed from the caller of RunYtDlp and must outlive the run. The
  // callbacks given to the ladder capture this, so the object must not move while Run is working.
  Service& svc_;
  const core::Context& ctx_;
  const core::Job& job_;
  const std::string policy_;
  const NetParams& params_;
  const core::MediaOptions& options_;
  const MediaDeps deps_;

  std::shared_ptr<const core::Settings> settings_;
  ytdlp::Runner runner_;
  std::vector<std::string> runtimes_;
  std::string site_;
  std::optional<Ladder> ladder_;
  // Set at the first transient refusal and never cleared. Failed reads it too: it is the sign that
  // the stream fallback may be tried.
  bool transient_used_ = false;
  bool drm_used_ = false;
  ytdlp::Output output_;
};

core::Result<core::JobResult> YtDlpRoad::Run() {
  // One settings pointer is held for the whole run, so every attempt reads the same object.
  settings_ = deps_.Settings();
  auto cmd = svc_.discovery().YtDlp();
  // Leaves before the state is saved, so a missing yt-dlp does not mark the task as owned by it.
  if (!cmd) return core::Fail(cmd.error());

  std::string ffmpeg;
  if (auto ff = svc_.discovery().FindFFmpeg()) ffmpeg = ff->ffmpeg;
  // A "+" in the format, as in "137+140", asks for a merge, so the advice about pre-merged formats
  // would not fit; the same goes for audio only. An empty format_id has no "+" and does warn.
  if (ffmpeg.empty() && !options_.audio_only && options_.format_id.find('+') == std::string::npos) {
    if (job_.report) job_.report->Warn("ffmpeg_missing");
    Log(core::Level::kWarn,
        "ffmpeg is not available: only pre-merged formats can be downloaded and nothing is "
        "embedded");
  }

  // Saved before any attempt, so an interrupted run still shows which engine had the task. A state
  // that already names yt-dlp is not written again.
  if (EngineOfState(job_.state).engine != "ytdlp") SaveYtDlpState(job_);

  runner_ = ytdlp::Runner{.cmd = *cmd, .ffmpeg = ffmpeg, .logger = svc_.log()};

  const ytdlp::Request base = YtdlpRequest(ctx_, deps_, params_);
  if (ytdlp::LoginDropped(base)) {
    Log(core::Level::kWarn,
        "credential not sent over plain HTTP (security.requireHttpsForCredentials): the site "
        "login is not given to yt-dlp");
  }
  // A cache folder that cannot be created does not stop the run. The mode 0700 keeps the folder to
  // its owner and is set on an existing folder as well.
  if (!base.cache_dir.empty()) {
    std::error_code ec;
    fs::create_directories(base.cache_dir, ec);
    if (!ec) ::chmod(base.cache_dir.c_str(), 0700);
  }

  runtimes_ = svc_.discovery().JsRuntimes(ctx_, *cmd);
  site_ = SiteOf(job_.task.url);
  Ladder::Config cfg{.policy = policy_, .have_cookies = ytdlp::HasCookies(base), .site = site_};
  // The session check may give a reason and a message for skipping, which the ladder receives as
  // part of its configuration.
  if (auto skip = svc_.discovery().YoutubeSession(ctx_, runtimes_, *cmd)) {
    cfg.skip = Skipped{skip->reason, skip->message};
  }
  cfg.on_attempt = [this](const core::MediaAttempt& a) {
    if (a.ok) return;
    Log(core::Level::kInfo, "media attempt failed",
        {{"url", a.url},
         {"cookies", a.cookies ? "true" : "false"},
         {"reason", a.reason},
         {"message", a.message}});
  };
  // The command is copied into the callback, which therefore does not depend on the local variable
  // cmd.
  cfg.on_lacking = [this, c = *cmd](const std::string& message) {
    svc_.discovery().NoteLacking(ctx_, message, c);
  };
  auto version = [this](const ytdlp::Command& c) { return svc_.discovery().YtdlpVersion(ctx_, c); };
  // The update callback is set only for a stale yt-dlp; without it the ladder has no update to
  // run. Everything in cfg must be filled in before it is moved into the ladder below.
  if (StaleYtDlp(settings_->media, svc_.clock().Now(), *cmd, version)) {
    cfg.update_ytdlp = [this](const core::Context& c) {
      Log(core::Level::kInfo,
          "the extractor failed and yt-dlp is more than 14 days old: updating it "
          "(media.autoUpdateYtDlp)");
      return UpdateStaleYtDlp(
          c, kStaleUpdateLimit,
          [this](const core::Context& uc) -> core::Result<UpdateOutcome> {
            // Goes through the tool manager's update slot, so it waits while another tool is being
            // installed or updated.
            auto r = svc_.tool_manager().UpdateComponent(uc, "yt-dlp");
            if (!r) return core::Fail(r.error());
            return UpdateOutcome{.updated = r->updated, .version = r->version};
          },
          svc_.log());
    };
  }
  ladder_.emplace(std::move(cfg), svc_.clock());

  // What worked last for this site, as stored by Succeeded; its cookie use and repair are handed
  // to the ladder along with the page.
  const Recipe recipe = svc_.recipes().Get(site_);
  AttemptFunc attempt = [this](const core::Context& actx, const Step& step) {
    return Attempt(actx, step);
  };
  // Pages gives back the step that won. By then Attempt has filled output_, which Succeeded
  // depends on.
  if (auto step = ladder_->Pages(ctx_, {job_.task.url}, params_.referer, attempt, recipe.cookies,
                                 recipe.repair)) {
    return Succeeded(*step);
  }
  return Failed();
}

core::Result<void> YtDlpRoad::Attempt(const core::Context& actx, const Step& step) {
  // Built anew for each attempt, because the step decides the page address and whether cookies are
  // used.
  const ytdlp::Request req = PageRequest(actx, deps_, runtimes_, params_, step);
  if (step.cookies) {
    if (std::string browser = ytdlp::BrowserCookies(req); !browser.empty()) {
      auto parsed = core::ParseCookiesFromBrowser(browser);
      Log(core::Level::kInfo,
          "yt-dlp reads the cookies of the browser set in media.cookiesFromBrowser",
          {{"browser", parsed ? parsed->browser : std::string()}});
    }
  }
  // A limit below 1 counts as unset and becomes 200: 0 gives 200, while 120 stays 120.
  const int64_t max_name = settings_->security.max_filename_length;
  ytdlp::DownloadOptions opts{
      .request = req,
      .media = options_,
      .temp_dir = job_.temp_dir,
      .output_template = options_.filename_template,
      .max_name_len = max_name < 1 ? 200 : static_cast<int>(max_name),
      .concurrency = static_cast<int>(settings_->media.concurrent_fragments),
      .retries = static_cast<int>(settings_->downloads.retry.max_retries),
      .rate_limit = job_.task.options.speed_limit,
      .limiter = job_.limiter,
      .report = job_.report,
      .allow_live = svc_.allow_live(),
  };
  auto got = runner_.Download(actx, opts);

  // An ended context is not a refusal by the site, so it never costs the run its one transient
  // retry.
  if (!got && !actx.IsDone() && !transient_used_) {
    auto failure = ytdlp::FailureOf(got.error());
    if (failure && failure->transient) {
      transient_used_ = true;
      // The first refusal is recorded here because got is overwritten by the second run; otherwise
      // the ladder would see only the later error.
      ladder_->Record(got.error(), ReasonOf(got.error()), AttemptMessage(got.error()), step);
      const core::Duration wait = svc_.retry_wait();
      Log(core::Level::kInfo,
          "the site refused the request this time: yt-dlp runs once more in a moment",
          {{"wait", core::FormatDuration(wait)}});
      // Sleep returns false when the context ends during the wait.
      if (!svc_.clock().Sleep(actx, wait)) return core::Fail(actx.Err());
      got = runner_.Download(actx, opts);
    }
  }

  // Looks at the latest result, so a DRM failure on the transient retry can still lead here.
  // Playlists are left out.
  if (!got && !actx.IsDone() && !drm_used_ && !options_.playlist &&
      ReasonOf(got.error()) == "drm") {
    drm_used_ = true;
    const DRMCheck check{
        .http = deps_.env.http, .version = deps_.env.version, .logger = svc_.log()};
    // The DRM check gets the request headers without the cookie header.
    const DRMParams drm{.proxy = params_.proxy,
                        .user_agent = params_.user_agent,
                        .headers = WithoutCookie(&params_.headers)};
    Unprotection way = check.Unprotected(actx, runner_, job_.temp_dir, req, drm, options_);
    if (way.found) {
      Log(core::Level::kWarn,
          "the selected format is protected (DRM): the best format that is not protected is "
          "downloaded instead",
          {{"protected", std::to_string(way.excluded.size())}});
      // Only the format choice and the exclusions change; folder, limits and request stay those of
      // the first download.
      opts.media = std::move(way.options);
      opts.exclude = std::move(way.excluded);
      got = runner_.Download(actx, opts);
    }
  }

  if (!got) return core::Fail(got.error());
  output_ = std::move(*got);
  return {};
}

core::Result<core::JobResult> YtDlpRoad::Succeeded(const Step& step) {
  // Remembered under the site, so the next run starts from the step that worked.
  svc_.recipes().Put(site_, step.cookies, step.repair);
  // The entries of a playlist may rightly hold equal files, so copies are dropped only for a
  // single page, and only when there are at least two main files to compare.
  if (!options_.playlist && output_.main.size() > 1) {
    FileDigest digest = [](const core::Context& c,
                           const std::string& path) -> core::Result<std::string> {
      auto d = file_digest(c, path);
      if (!d) return core::Fail(d.error());
      return std::string(d->begin(), d->end());
    };
    if (int removed = DropCopies(ctx_, output_, digest); removed > 0) {
      Log(core::Level::kInfo, "the page gave the same file more than once: one copy is kept",
          {{"removed", std::to_string(removed)}});
    }
    // A context that ended while files were being compared must give its error, not a success.
    if (ctx_.IsDone()) return core::Fail(ctx_.Err());
  }

  core::JobResult result;
  result.files = output_.main;
  result.files.insert(result.files.end(), output_.extra.begin(), output_.extra.end());
  for (const auto& f : result.files) {
    // A file whose size cannot be read adds nothing to the total, and the job still succeeds.
    std::error_code ec;
    if (auto n = fs::file_size(f, ec); !ec) result.size += static_cast<int64_t>(n);
  }
  // The first main file names the result, even when several were written.
  if (!output_.main.empty()) result.name = fs::path(output_.main.front()).filename().string();
  if (job_.report) {
    if (!result.name.empty()) job_.report->Name(result.name);
    job_.report->Progress(result.size, result.size);
  }
  result.staged = true;
  result.meta["mediaEngine"] = "ytdlp";
  if (output_.main.size() > 1) result.meta["mediaFiles"] = std::to_string(output_.main.size());
  return result;
}

core::Result<core::JobResult> YtDlpRoad::Failed() {
  // Checked first, so a cancelled run is reported as such and never gets a "mediaError".
  if (ctx_.IsDone()) return core::Fail(ctx_.Err());
  core::Error failure = ladder_->FailureError(ctx_);
  if (core::Is(failure, ytdlp::ErrLiveStream)) {
    return core::Fail(core::NewError(core::ErrorKind::kUnsupported, "download",
                                     "live streams are not supported", failure));
  }
  // One transient refusal anywhere in the run is enough, even if the last step failed for another
  // reason.
  if (transient_used_ && !ladder_->stopped()) {
    // Two layers: an empty optional means there was no fallback to run; inside it is the job's
    // result or the fallback's own error.
    if (auto fb = Fallback(svc_, ctx_, job_, policy_, *ladder_, params_, options_)) {
      if (*fb) return std::move(**fb);
      if (ctx_.IsDone()) return core::Fail(ctx_.Err());
      auto te = core::AsTaskError(fb->error());
      // These four kinds replace the yt-dlp failure. After any other kind, such as a network error
      // from the stream's host, the user still sees why yt-dlp failed.
      switch (te->kind) {
        case core::ErrorKind::kDRMProtected:
        case core::ErrorKind::kDiskFull:
        case core::ErrorKind::kIO:
        case core::ErrorKind::kPermission:
          failure = fb->error();
          break;
        default:
          break;
      }
    }
  }
  // Taken after the choice above, so the reason always belongs to the error that is returned.
  if (std::string reason = Reason(failure); !reason.empty() && job_.report) {
    job_.report->Meta("mediaError", reason);
  }
  return core::Fail(core::Error(core::AsTaskError(failure)));
}

}  // namespace

core::Bytes YtDlpState() {
  static constexpr std::string_view kState = R"({"v":1,"engine":"ytdlp"})";
  return core::Bytes(kState.begin(), kState.end());
}

void SaveYtDlpState(const core::Job& job) {
  // Without a reporter there is nowhere to save the state, and the run goes on without one.
  if (!job.report) return;
  if (auto saved = job.report->SaveState(YtDlpState()); !saved) {
    auto te = core::AsTaskError(saved.error());
    job.report->Log(LevelOf(core::Level::kWarn), "cannot persist the media state",
                    {{"error", te ? te->message : saved.error().Message()}});
  }
}

core::Result<core::JobResult> RunYtDlp(Service& svc, const core::Context& ctx, const core::Job& job,
                                       std::string_view policy, const NetParams& params,
                                       const core::MediaOptions& options) {
  return YtDlpRoad(svc, ctx, job, policy, params, options).Run();
}

}  // namespace dovrik::media
