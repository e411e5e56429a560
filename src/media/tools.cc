// The media tools' state, the background installation job, one tool's check and update, and the
// automatic yt-dlp update.
#include <sys/stat.h>

#include <filesystem>

#include "core/errors.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "media/components/release.h"
#include "media/internal/tool_manager.h"
#include "media/service.h"

// Reports, checks, installs and updates yt-dlp, Deno and FFmpeg, and caches the versions that the
// programs print. The install job and the automatic loop both go through UpdateComponent, which
// takes the slot in update_mu_ and then hands over to UpdateYtDlp or UpdateTool. Checks and
// updates record the newest known release in memory, and Components compares against that record
// without asking for a release itself. Job state is guarded by job_mu_, known releases by
// latest_mu_ and cached versions by the discovery's mutex; none of these is held while a version
// is read or a tool is installed.
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::media::CheckResult);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::media::ToolsInstallResult);

namespace dovrik::media {

namespace {

constexpr auto kPythonVersionAge = std::chrono::seconds(60);
// Applies to one tool, not to the whole job: RunInstall starts a new limit for each, so three
// tools may take up to 90 minutes.
constexpr auto kToolInstallLimit = std::chrono::minutes(30);
// Also the order of installation in RunInstall, whatever order the caller named the tools in.
constexpr std::array<std::string_view, 3> kToolNames = {"yt-dlp", "deno", "ffmpeg"};
constexpr std::string_view kDenoSite = "https://deno.com";

// The text of a failure as the tool entries show it: a task error's kind and message.
std::string ToolFailureText(const core::Error& err) {
  auto te = core::AsTaskError(err);
  return te ? te->Message() : err.Message();
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// Symbolic links are followed.
bool IsRegularToolFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Holds the update slot's token until it goes.
class UpdateSlotHold {
 public:
  // Does not take the token itself: it must already have been sent when this object is built. The
  // destructor takes it back without blocking on every way out of the scope, and the channel must
  // outlive the hold.
  explicit UpdateSlotHold(core::Channel<int>& slot) : slot_(slot) {}
  ~UpdateSlotHold() { (void)slot_.TryReceive(); }
  UpdateSlotHold(const UpdateSlotHold&) = delete;
  UpdateSlotHold& operator=(const UpdateSlotHold&) = delete;

 private:
  core::Channel<int>& slot_;
};

}  // namespace

// Built on ErrNotFound, so callers can recognize the case without comparing the text.
core::Error UnknownComponentError(const std::string& name) {
  return core::Annotate(core::ErrNotFound, "unknown component " + core::Quote(name));
}

std::string FfmpegHint() {
  return "Install FFmpeg (apt install ffmpeg, or https://ffmpeg.org/download.html) and add it to "
         "PATH, or set media.ffmpegPath to ffmpeg.";
}

// An empty asset in the returned tool means there is no build for this host; callers test that
// before they offer an installation.
components::Tool Service::DenoTool() const {
  return components::DenoTool(deno_base_, components::HostOS(), components::HostArch());
}
components::Tool Service::FfmpegTool() const {
  return components::FFmpegTool(ff_base_, components::HostOS(), components::HostArch());
}

// Returns the remembered version while the file at path keeps its modification time and size and
// the entry is younger than max_age; zero or less turns ageing off. A binary replaced by one of
// equal size is still read again, because its modification time differs.
core::Result<std::string> Discovery::CachedVersion(const std::string& key, const std::string& path,
                                                   core::Duration max_age,
                                                   const VersionReader& reader) {
  struct stat st;
  // Without a time and size there is nothing to compare later, so the answer is read directly and
  // not stored.
  if (::stat(path.c_str(), &st) != 0) return reader();
  const core::Time mod = core::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  const int64_t size = st.st_size;
  {
    std::lock_guard lock(mu_);
    auto it = versions_.find(key);
    // Age is measured on the steady clock, so setting the system time neither expires nor prolongs
    // an entry.
    if (it != versions_.end() && it->second.mod == mod && it->second.size == size &&
        (max_age <= core::Duration::zero() || svc_.clock_->Steady() - it->second.at < max_age)) {
      return it->second.version;
    }
  }
  // Runs unlocked, so a slow program does not block other lookups; two callers may read the same
  // key, and the later one's entry stays. The file was examined before this read: if it is
  // replaced meanwhile, the entry carries the old time and the next call reads again.
  auto version = reader();
  // Failures are not stored, so the next call tries again.
  if (!version) return version;
  std::lock_guard lock(mu_);
  versions_[key] =
      VersionEntry{.mod = mod, .size = size, .at = svc_.clock_->Steady(), .version = *version};
  return version;
}

core::Result<std::string> Discovery::YtdlpVersion(const core::Context& ctx,
                                                  const ytdlp::Command& cmd) {
  // A module run by Python changes without its interpreter changing.
  core::Duration age = cmd.args.empty() ? core::Duration::zero() : kPythonVersionAge;
  // The key holds the whole command while only cmd.path is examined: two modules run by the same
  // interpreter get separate entries.
  return CachedVersion("yt-dlp|" + cmd.String(), cmd.path, age,
                       [&] { return ytdlp::Version(ctx, cmd); });
}

// Empty until a check or an update has recorded a release; Components then reports no update.
std::string ToolManager::LatestOf(const std::string& tool) {
  std::lock_guard lock(latest_mu_);
  auto it = latest_.find(tool);
  return it == latest_.end() ? std::string() : it->second;
}
void ToolManager::SetLatest(const std::string& tool, const std::string& value) {
  std::lock_guard lock(latest_mu_);
  latest_[tool] = value;
}
std::string ToolManager::LatestAssetOf(const std::string& tool) {
  std::lock_guard lock(latest_mu_);
  auto it = latest_asset_.find(tool);
  return it == latest_asset_.end() ? std::string() : it->second;
}
void ToolManager::SetLatestAsset(const std::string& tool, const std::string& asset) {
  std::lock_guard lock(latest_mu_);
  latest_asset_[tool] = asset;
}

// Gives the entries in a fixed order: yt-dlp, deno, ffmpeg. A tool that is missing or fails does
// not fail the call; its entry carries the error text instead.
std::vector<ComponentStatus> ToolManager::Components(const core::Context& ctx) {
  std::vector<ComponentStatus> out;

  ComponentStatus y{
      .name = "yt-dlp", .latest = LatestOf("yt-dlp"), .updatable = true, .installable = true};
  if (auto cmd = svc_.discovery().YtDlp(); !cmd) {
    y.error = ToolFailureText(cmd.error());
  } else {
    y.installed = true;
    y.path = cmd->String();
    y.source = cmd->source;
    y.managed = cmd->source == "managed";
    if (auto version = svc_.discovery().YtdlpVersion(ctx, *cmd); !version) {
      // Found but unable to tell its version counts as not installed. Path and source stay filled,
      // so the user can see which copy fails.
      y.installed = false;
      y.error = ToolFailureText(version.error());
    } else {
      y.version = *version;
      // An unfit yt-dlp stays marked as installed, so readers must look at both flags, as
      // ToolsStatusNow and RunInstall do.
      if (std::string unfit = svc_.discovery().YtdlpUnfit(ctx, *cmd); !unfit.empty()) {
        y.unfit = true;
        y.error = unfit;
      }
    }
    y.update_available =
        y.managed && !y.latest.empty() && components::CompareVersions(y.latest, y.version) > 0;
  }
  out.push_back(std::move(y));

  const components::Tool deno = svc_.DenoTool();
  ComponentStatus d{.name = "deno", .latest = LatestOf("deno")};
  d.updatable = d.installable = !deno.asset.empty();
  // Any usable JavaScript runtime fills this entry: with Node.js in use it is still named deno,
  // but carries the path and version of Node.js.
  if (JSRuntimeInfo rt = svc_.discovery().JSRuntime(ctx); rt.found) {
    d.installed = true;
    d.path = rt.path;
    d.source = rt.source;
    d.version = rt.version;
    d.managed = rt.source == "managed";
  } else {
    d.error = "no JavaScript runtime was found (Deno, or Node.js " + std::to_string(kMinNodeMajor) +
              " or newer)";
    if (!d.installable) {
      d.install_hint =
          "Install Deno (" + std::string(kDenoSite) + ") or Node.js and add it to PATH.";
    }
  }
  d.update_available =
      d.managed && !d.latest.empty() && components::CompareVersions(d.latest, d.version) > 0;
  out.push_back(std::move(d));

  const components::Tool ff = svc_.FfmpegTool();
  ComponentStatus f{.name = "ffmpeg", .latest = LatestOf("ffmpeg")};
  f.updatable = f.installable = !ff.asset.empty();
  if (!f.installable) f.install_hint = FfmpegHint();
  if (auto found = svc_.discovery().FindFFmpeg(); !found) {
    f.error = ToolFailureText(found.error());
  } else {
    f.path = found->ffmpeg;
    f.ffprobe = found->ffprobe;
    f.source = found->source;
    f.managed = found->source == "managed";
    // No age limit, unlike a yt-dlp run by Python: here the examined file is the program itself,
    // so an upgrade shows in its time or size.
    auto version = svc_.discovery().CachedVersion(
        "ffmpeg|" + found->ffmpeg, found->ffmpeg, core::Duration::zero(),
        [&] { return ffmpeg::ToolVersion(ctx, found->ffmpeg); });
    if (version) {
      f.installed = true;
      f.version = *version;
    } else {
      f.error = ToolFailureText(version.error());
    }
    // The latest value of FFmpeg is a SHA-256 digest, not a version number, so it cannot be
    // ordered; WorthUpdating decides from the install record, the offered asset and the time.
    if (f.managed && !f.latest.empty()) {
      auto record = svc_.tools_.Metadata("ffmpeg");
      // Two checks, because reading the record can fail and can also succeed with no record.
      f.update_available =
          record && record->has_value() &&
          ff.WorthUpdating(*record, LatestAssetOf("ffmpeg"), f.latest, svc_.clock_->Now());
    }
  }
  out.push_back(std::move(f));
  return out;
}

// Copies the job's state under the lock and releases it before Components runs programs, so
// progress reports are not held up. The tools may therefore be slightly newer than the job's
// state.
ToolsStatus ToolManager::ToolsStatusNow(const core::Context& ctx) {
  bool running;
  std::optional<ToolsProgress> progress;
  std::map<std::string, std::string> errs;
  {
    std::lock_guard lock(job_mu_);
    running = job_running_;
    // A job that has not yet picked a tool reports installing without progress.
    if (running && !job_current_.empty()) {
      progress =
          ToolsProgress{.name = job_current_, .received = job_received_, .total = job_total_};
    }
    errs = job_errs_;
  }
  ToolsStatus st{.ready = true, .installing = running, .tools = Components(ctx)};
  for (ComponentStatus& c : st.tools) {
    if (!c.installed || c.unfit) st.ready = false;
    // The last job's error replaces the entry's own text but leaves ready untouched. It stays
    // until InstallTools starts another job.
    if (auto it = errs.find(c.name); it != errs.end()) c.error = it->second;
  }
  st.progress = std::move(progress);
  return st;
}

void ToolManager::JobProgress(const std::string& tool, int64_t received, int64_t total) {
  std::lock_guard lock(job_mu_);
  // Drops reports that arrive after the job or for another tool: one for "deno" while "ffmpeg" is
  // current would otherwise overwrite FFmpeg's counts.
  if (!job_running_ || tool != job_current_) return;
  job_received_ = received;
  job_total_ = total;
}

// Starts the job and returns at once; failures of single tools show up later in ToolsStatusNow. An
// empty list means whatever is missing or unfit. Names are trimmed but case-sensitive, so " deno "
// passes and "Deno" is refused. One bad name refuses the whole call before any state changes.
core::Result<void> ToolManager::InstallTools(const std::vector<std::string>& names) {
  std::set<std::string> wanted;
  for (const std::string& raw : names) {
    std::string name(core::TrimSpace(raw));
    if (std::find(kToolNames.begin(), kToolNames.end(), name) == kToolNames.end()) {
      return core::Fail(
          core::InvalidError("names", "unknown tool {} (yt-dlp, ffmpeg, deno)", core::Quote(name)));
    }
    wanted.insert(name);
  }
  std::lock_guard lock(job_mu_);
  // A call during a running job succeeds, but its names are not added to that job.
  if (job_running_) return {};
  if (svc_.ctx_.IsDone()) return core::Fail(core::ErrClosed);
  auto [job_ctx, cancel] = core::WithCancel(svc_.ctx_);
  job_errs_.clear();
  job_running_ = true;
  job_cancel_ = cancel;
  job_current_.clear();
  // Started under job_mu_, which Close takes after cancelling: the thread is either seen by its
  // wait or never started.
  svc_.wg_.Go([this, job_ctx = job_ctx, cancel = cancel, wanted] {
    RunInstall(job_ctx, wanted);
    {
      // Resets the job but keeps job_errs_, so the status can still show why a tool failed after
      // the job has ended.
      std::lock_guard done(job_mu_);
      job_running_ = false;
      job_cancel_ = nullptr;
      job_current_.clear();
    }
    cancel();
  });
  return {};
}

// Only signals: the job counts as running until its thread has returned from RunInstall. With no
// job the copied function is null and nothing happens.
void ToolManager::CancelInstall() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(job_mu_);
    cancel = job_cancel_;
  }
  if (cancel) cancel();
}

// Works through the tools one by one. A failure is recorded and the next tool is still tried; only
// cancellation ends the job early.
void ToolManager::RunInstall(const core::Context& ctx, const std::set<std::string>& names) {
  // Taken once, before anything is installed, and consulted only when no names were given. A named
  // tool goes to UpdateComponent even if it is already installed.
  std::vector<ComponentStatus> now = Components(ctx);
  for (std::string_view tool_name : kToolNames) {
    // Tools not reached before a cancellation get no error entry.
    if (ctx.IsDone()) return;
    const std::string name(tool_name);
    bool take = false;
    if (!names.empty()) {
      take = names.contains(name);
    } else {
      for (const ComponentStatus& c : now) {
        // A yt-dlp the user configured is never replaced.
        if (c.name == name) {
          // For example, an unfit yt-dlp found on PATH leads to an installation, while an unfit
          // one from the settings does not.
          take = c.installable && (!c.installed || (c.unfit && c.source != "settings"));
        }
      }
    }
    if (!take) continue;
    {
      // Name and counts change together, so a status never pairs the new tool with the previous
      // tool's bytes. A total of -1 stands until a report brings another.
      std::lock_guard lock(job_mu_);
      job_current_ = name;
      job_received_ = 0;
      job_total_ = -1;
    }
    auto [tool_ctx, cancel] = core::WithTimeout(ctx, kToolInstallLimit);
    auto result = UpdateComponent(tool_ctx, name);
    cancel();
    if (!result) {
      // Tests the job's context, not the tool's: when a tool runs into its own 30 minutes, its
      // real error is shown instead of the cancellation text.
      std::string message = ctx.IsDone() ? std::string("the installation was canceled")
                                         : ToolFailureText(result.error());
      {
        std::lock_guard lock(job_mu_);
        job_errs_[name] = message;
      }
      svc_.log_.Warn("media tool installation failed", {{"tool", name}, {"error", message}});
    }
  }
}

// Looks up the newest release and remembers it for Components, but installs nothing. It does not
// take the update slot, so it can run beside an update.
core::Result<CheckResult> ToolManager::CheckComponent(const core::Context& ctx,
                                                      const std::string& name) {
  CheckResult out{.name = name};
  if (name == "deno") {
    const components::Tool tool = svc_.DenoTool();
    JSRuntimeInfo rt = svc_.discovery().JSRuntime(ctx);
    if (rt.found) out.current = rt.version;
    // No build for this system is an answer, not an error: the result carries a message, and no
    // release is looked up.
    if (tool.asset.empty()) {
      out.message = "Dovrik has no Deno build for this system.";
      return out;
    }
    // Turns the download base into the page the latest tag is read from:
    // "<base>/releases/download/" loses its slash, then "/download", and leaves "<base>/releases".
    // Any other base only loses a trailing slash.
    std::string base = tool.base_url;
    if (base.ends_with('/')) base.pop_back();
    if (base.ends_with("/download"))
      base.resize(base.size() - std::string_view("/download").size());
    components::ReleaseClient rc{.http = svc_.env_.http, .clock = svc_.clock_};
    if (auto u = core::ParseURL(base)) rc.host = u->Hostname();
    auto tag = components::LatestTag(ctx, rc, base);
    if (!tag) return core::Fail(tag.error());
    std::string latest = *tag;
    // The tag "v2.1.0" becomes "2.1.0", the form that is compared with the runtime's version.
    if (latest.starts_with('v')) latest.erase(0, 1);
    SetLatest("deno", latest);
    out.latest = latest;
    // Offered when no runtime exists, or when the managed one is older. A runtime from elsewhere
    // is left alone, however old it is.
    out.update_available = !rt.found || (rt.source == "managed" &&
                                         components::CompareVersions(latest, out.current) > 0);
    return out;
  }
  if (name == "ffmpeg") {
    const components::Tool tool = svc_.FfmpegTool();
    auto found = svc_.discovery().FindFFmpeg();
    if (found) {
      auto v = ffmpeg::ToolVersion(ctx, found->ffmpeg);
      if (v) out.current = *v;
    }
    if (tool.asset.empty()) {
      out.message = "Dovrik has no FFmpeg build for this system. " + FfmpegHint();
      return out;
    }
    auto offer = svc_.tools_.remote(ctx, tool);
    if (!offer) return core::Fail(offer.error());
    // Digest and asset are stored as a pair because Components passes both to WorthUpdating. In
    // the result, latest is thus a digest while current is a version, and the two cannot be
    // compared.
    SetLatest("ffmpeg", offer->digest);
    SetLatestAsset("ffmpeg", offer->asset);
    out.latest = offer->digest;
    auto read = svc_.tools_.Metadata("ffmpeg");
    // A record that cannot be read is treated like no record.
    std::optional<components::Installed> record = read ? *read : std::nullopt;
    const bool managed = found && found->source == "managed";
    out.update_available =
        !found ||
        (managed && tool.WorthUpdating(record, offer->asset, offer->digest, svc_.clock_->Now()));
    if (managed && record) {
      // Only explains why the installed build stays; update_available was already decided above.
      if (std::string why = tool.Downgrade(record->asset, offer->asset); !why.empty()) {
        out.message = why + ": the installed FFmpeg is kept.";
      }
    }
    return out;
  }
  if (name == "yt-dlp") {
    if (auto cmd = svc_.discovery().YtDlp()) {
      if (auto v = svc_.discovery().YtdlpVersion(ctx, *cmd)) out.current = *v;
    }
    auto latest = svc_.updater_.Latest(ctx);
    if (!latest) return core::Fail(latest.error());
    SetLatest("yt-dlp", *latest);
    out.latest = *latest;
    // An empty current version, from a missing yt-dlp or one that does not answer, counts as an
    // available update.
    out.update_available =
        out.current.empty() || components::CompareVersions(*latest, out.current) > 0;
    return out;
  }
  return core::Fail(UnknownComponentError(name));
}

// Installs a missing tool or updates an existing one. An unknown name is refused before any
// waiting; otherwise the call may block behind another update until its context ends.
core::Result<UpdateResult> ToolManager::UpdateComponent(const core::Context& ctx,
                                                        const std::string& name) {
  if (name != "yt-dlp" && name != "deno" && name != "ffmpeg") {
    return core::Fail(UnknownComponentError(name));
  }
  // A failed send means the context ended or, if it did not, that the channel no longer accepts
  // tokens.
  if (!update_mu_.Send(ctx, 0)) {
    if (auto err = ctx.Err()) return core::Fail(err);
    return core::Fail(core::ErrClosed);
  }
  // Must follow the successful send: built earlier, it would take back another caller's token when
  // the send fails.
  UpdateSlotHold hold(update_mu_);
  if (name == "deno") {
    return UpdateTool(
        ctx, [&] { return svc_.discovery().JSRuntime(ctx).source == "managed"; }, svc_.DenoTool());
  }
  if (name == "ffmpeg") {
    return UpdateTool(
        ctx,
        [&] {
          auto found = svc_.discovery().FindFFmpeg();
          return found && found->source == "managed";
        },
        svc_.FfmpegTool());
  }
  return UpdateYtDlp(ctx);
}

bool ToolManager::YtdlpActive() {
  auto cmd = svc_.discovery().YtDlp();
  return cmd && cmd->source == "managed";
}

// Call with the update slot held. If the latest release cannot be determined while the context is
// still alive, the installation is attempted anyway and its result decides.
core::Result<UpdateResult> ToolManager::UpdateYtDlp(const core::Context& ctx) {
  const std::string managed = svc_.updater_.ManagedPath();
  auto latest = svc_.updater_.Latest(ctx);
  if (latest) {
    SetLatest("yt-dlp", *latest);
    if (IsRegularToolFile(managed)) {
      // Asks the managed copy itself, since discovery may prefer a configured yt-dlp with another
      // version.
      auto have = svc_.discovery().YtdlpVersion(
          ctx,
          ytdlp::Command{.path = managed, .source = "managed", .dir = svc_.discovery().YtdlpDir()});
      // An equal or newer copy is kept: with 2025.12.08 on disk and 2025.11.12 listed, nothing is
      // downloaded.
      if (have && components::CompareVersions(*have, *latest) >= 0) {
        return UpdateResult{.name = "yt-dlp",
                            .version = *have,
                            .path = managed,
                            .active = YtdlpActive(),
                            .message = "already up to date"};
      }
    }
  } else if (auto err = ctx.Err()) {
    return core::Fail(err);
  }
  auto rec = svc_.updater_.Install(ctx);
  if (!rec) return core::Fail(rec.error());
  svc_.discovery().ForgetPython();
  UpdateResult out{.name = "yt-dlp",
                   .version = rec->version,
                   .updated = true,
                   .path = rec->path,
                   .previous = rec->previous,
                   .active = YtdlpActive()};
  if (!out.active) out.message = "media.ytDlpPath is set: the configured yt-dlp stays in use";
  return out;
}

// Shared by Deno and FFmpeg; call with the update slot held. It compares digests rather than
// versions, and asks active only when the outcome is known, so the flag describes the state after
// an installation.
core::Result<UpdateResult> ToolManager::UpdateTool(const core::Context& ctx,
                                                   const std::function<bool()>& active,
                                                   const components::Tool& tool) {
  auto offer = svc_.tools_.remote(ctx, tool);
  if (!offer) return core::Fail(offer.error());
  const std::string path = svc_.tools_.Path(tool.files.front());
  auto read = svc_.tools_.Metadata(tool.name);
  std::optional<components::Installed> record = read ? *read : std::nullopt;
  // Both the record and the tool's first file must exist. If the file was deleted, the tool is
  // installed again although the digest still matches.
  if (record && IsRegularToolFile(path)) {
    UpdateResult kept{.name = tool.name, .version = record->version, .path = path};
    if (record->sha256 == offer->digest) {
      kept.active = active();
      kept.message = "already up to date";
      return kept;
    }
    // Refusing a downgrade is a success with updated left false; the message gives the reason.
    if (std::string why = tool.Downgrade(record->asset, offer->asset); !why.empty()) {
      svc_.log_.Info("media tool not updated",
                     {{"tool", tool.name}, {"installed", record->asset}, {"listed", offer->asset}});
      kept.active = active();
      kept.message = why + ": the installed " + tool.name + " is kept";
      return kept;
    }
  }
  // Install gets a copy pinned to the asset just compared, with stable cleared; the caller's tool
  // stays unchanged.
  components::Tool chosen = tool;
  chosen.asset = offer->asset;
  chosen.stable = nullptr;
  auto rec = svc_.tools_.Install(ctx, chosen);
  if (!rec) return core::Fail(rec.error());
  // Takes the digest actually installed, which replaces the value remembered from an earlier
  // check.
  if (tool.name == "ffmpeg") SetLatest("ffmpeg", rec->sha256);
  UpdateResult out{.name = tool.name,
                   .version = rec->version,
                   .updated = true,
                   .path = rec->path,
                   .previous = rec->previous,
                   .active = active()};
  if (!out.active) out.message = "another " + tool.name + " (settings) stays in use";
  return out;
}

// Ends when the service's context is cancelled, which cuts either sleep short. The interval counts
// from the end of a run, so runs of this loop do not overlap, and a failed run does not end it.
void ToolManager::AutoUpdateLoop(core::Duration first, core::Duration interval) {
  if (!svc_.clock_->Sleep(svc_.ctx_, first)) return;
  for (;;) {
    AutoUpdateOnce(svc_.ctx_);
    if (!svc_.clock_->Sleep(svc_.ctx_, interval)) return;
  }
}

void ToolManager::AutoUpdateOnce(const core::Context& ctx) {
  // Settings are read anew each round, so switching the option takes effect at the next run
  // without a restart. A path of spaces only counts as not set.
  auto s = svc_.settings();
  if (!s->media.auto_update_yt_dlp) return;
  if (!core::TrimSpace(s->media.yt_dlp_path).empty()) return;
  // Only the managed copy is kept up to date; with none anywhere it is installed.
  if (auto cmd = svc_.discovery().YtDlp(); cmd && cmd->source != "managed") return;
  auto [child, cancel] = core::WithTimeout(ctx, kToolInstallLimit);
  auto result = UpdateComponent(child, "yt-dlp");
  // Must be read before cancel(), which itself marks the child as done; read afterwards, no
  // failure would be logged. Shutdown and the time limit both count as ended and stay silent.
  const bool ended = child.IsDone();
  cancel();
  if (!result) {
    if (!ended) {
      svc_.log_.Warn("automatic yt-dlp update failed", {{"error", result.error().Message()}});
    }
    return;
  }
  // A run that finds yt-dlp already up to date leaves no record here.
  if (result->updated)
    svc_.log_.Info("yt-dlp updated automatically", {{"version", result->version}});
}

}  // namespace dovrik::media
