// Where the media tools are found: the configured path, the managed copy, the search path and, for
// yt-dlp, the Python module; and the locator that answers every tool name of the daemon.
#include <cstdlib>
#include <filesystem>

#include <re2/re2.h>

#include "core/errors.h"
#include "core/settings.h"
#include "core/text.h"
#include "media/components/release.h"
#include "media/internal/discovery.h"
#include "media/internal/proc/command.h"
#include "media/internal/proc/tail.h"
#include "media/service.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace dovrik::media {

namespace {

// Finds the programs that media work runs and judges whether they will do. Each finder walks its
// sources in a fixed order, stops at the first usable one and records that source, which later
// steps read back. JsRuntimes, YtdlpUnfit and YoutubeSession then weigh the JavaScript runtime
// against the version of a yt-dlp command, so the caller has to obtain that command first. The
// Python answer, the versions and the notes on lacking copies are shared between threads under
// mu_, and probes run outside that lock. LocateTool puts the finders behind plain tool names.
constexpr auto kToolProbeLimit = std::chrono::seconds(20);
constexpr auto kPythonProbeMaxAge = std::chrono::seconds(60);

// The third number is optional and the match may begin anywhere in a line: "tool v1.22.3-beta"
// gives 1.22.3, while "18" alone gives nothing.
const re2::RE2& DottedVersionPattern() {
  static const re2::RE2 re(R"((\d+\.\d+(?:\.\d+)?))");
  return re;
}
// Anchored at the start only, so "2025.11.20" passes whatever follows it, while "1.2.3" fails for
// lack of a four-digit year.
const re2::RE2& DatedVersionPattern() {
  static const re2::RE2 re(R"(^\d{4}\.\d{1,2}\.\d{1,2})");
  return re;
}

core::Error ToolMissingError(std::string op, std::string message, core::Error cause = {}) {
  return core::NewError(core::ErrorKind::kToolMissing, std::move(op), std::move(message),
                        std::move(cause));
}

// The path made absolute; unchanged when that fails.
std::string AbsoluteOrAsIs(const std::string& path) {
  // With an error code the failure is reported here instead of thrown, so the caller can go on
  // with the path as given.
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

std::string ExecutableName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

bool IsExecutable(const std::string& path) { return platform::IsExecutableFile(path); }

core::Result<std::string> DefaultLookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  auto found = platform::LookPath(name, path ? path : "");
  if (!found) return found;
  // A relative hit would point elsewhere once a child process runs in another folder, as the one
  // in PythonProbe does.
  return AbsoluteOrAsIs(*found);
}

core::Result<std::string> ToolVersion(const core::Context& ctx, const std::string& path) {
  // A run that is quick enough ends before the runner looks at a context that had already ended.
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  // The probe stops at whichever comes first, the end of the caller's context or the 20 seconds.
  auto [probe_ctx, cancel] = core::WithTimeout(ctx, kToolProbeLimit);
  proc::Tail out(4096), err(4096);
  proc::Process p = proc::Command(probe_ctx, path, {"--version"});
  p.options.out = &out;
  p.options.err = &err;
  p.options.env = {{"DENO_NO_UPDATE_CHECK", "1"}, {"NO_COLOR", "1"}};
  auto exit = p.Run();
  cancel();
  // Merges two failures into one value: a run that gave no exit status, and a status that
  // ExitError turns into an error.
  core::Error failed = exit ? proc::ExitError(*exit) : exit.error();
  if (failed) {
    // The caller's own cancellation is its error; the time limit is the tool's failure.
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    return core::Fail(
        ToolMissingError("probe", "cannot run " + ExecutableName(path) + " --version", failed));
  }
  // The first line with a match wins, so versions printed further down are ignored.
  for (const std::string& line : out.Lines()) {
    std::string version;
    if (re2::RE2::PartialMatch(line, DottedVersionPattern(), &version)) return version;
  }
  return core::Fail(ToolMissingError("probe", ExecutableName(path) + " printed no version"));
}

// The digits before the first dot, or the whole text without one: "20.11.1" gives 2, then 2 * 10 +
// 0 = 20. Anything unreadable gives 0, which JSRuntime treats as too old.
int NodeMajor(std::string_view version) {
  std::string_view head = version.substr(0, version.find('.'));
  // Nine digits reach at most 999999999, which still fits a 32-bit int; a longer number could
  // overflow the sum below.
  if (head.empty() || head.size() > 9) return 0;
  int n = 0;
  for (char c : head) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The date pattern is tested first, so text such as "nightly" is turned down before any comparison
// of versions.
bool TakesJSRuntime(std::string_view version) {
  return re2::RE2::PartialMatch(version, DatedVersionPattern()) &&
         components::CompareVersions(version, kMinYtDlpRelease) >= 0;
}

// A null look_path is replaced here, so LookPath can call it unchecked; base_tools_ may stay null
// and is tested where it is used.
Discovery::Discovery(Service& svc, LookPathFunc look_path,
                     std::shared_ptr<core::ToolLocator> base_tools)
    : svc_(svc),
      look_path_(look_path ? std::move(look_path) : LookPathFunc(DefaultLookPath)),
      base_tools_(std::move(base_tools)) {}

core::Result<ytdlp::Command> Discovery::FindYtDlp() {
  auto s = svc_.settings();
  // A setting of nothing but blanks counts as unset.
  std::string configured(core::TrimSpace(s->media.yt_dlp_path));
  if (!configured.empty()) {
    std::string path = AbsoluteOrAsIs(configured);
    if (!IsExecutable(path)) {
      return core::Fail(ToolMissingError(
          "probe", "the configured media.ytDlpPath does not exist or is not executable: " + path));
    }
    // The source is more than a label: YtdlpUnfit adds its hint on the setting for "settings", and
    // NoteLacking keeps notes for "path" and "python" alone.
    return ytdlp::Command{.path = path, .source = "settings"};
  }
  if (std::string managed = svc_.updater_.ManagedPath(); IsExecutable(managed)) {
    return ytdlp::Command{.path = managed, .source = "managed"};
  }
  if (auto found = LookPath("yt-dlp")) return ytdlp::Command{.path = *found, .source = "path"};
  // The module comes last because finding it may start Python processes, while the sources before
  // it need only file checks.
  if (auto py = PythonYtDlp()) return *py;
  return core::Fail(ytdlp::MissingYtDlpError());
}

core::Result<ytdlp::Command> Discovery::YtDlp() {
  auto cmd = FindYtDlp();
  if (cmd) cmd->dir = YtdlpDir();
  return cmd;
}

// Returns the remembered answer while it is fresh, otherwise tries both launchers and stores the
// outcome, a miss included. Two threads that both find it stale may both probe; the later one's
// answer stays.
std::optional<ytdlp::Command> Discovery::PythonYtDlp() {
  {
    std::lock_guard lock(mu_);
    // An empty py_cmd_ is a valid answer here and means "looked and not found". At an age of 59
    // seconds it is reused, at exactly 60 it is probed again.
    if (py_checked_ && svc_.clock_->Steady() - *py_checked_ < kPythonProbeMaxAge) return py_cmd_;
  }
  std::optional<ytdlp::Command> found;
  for (const char* launcher : {"python3", "python"}) {
    auto interpreter = LookPath(launcher);
    if (!interpreter) continue;
    // Runs under the service's context, not a caller's, because the result is shared: one caller
    // giving up must not be remembered as a missing module. Each launcher gets its own 20 seconds.
    auto [probe_ctx, cancel] = core::WithTimeout(svc_.ctx_, kToolProbeLimit);
    auto probed = PythonProbe(probe_ctx, *interpreter, {"-c", "import yt_dlp"});
    cancel();
    if (probed) {
      found = ytdlp::Command{.path = *interpreter, .args = {"-m", "yt_dlp"}, .source = "python"};
      break;
    }
  }
  std::lock_guard lock(mu_);
  py_cmd_ = found;
  // Read after the probes, so a slow one does not use up the lifetime of its own answer.
  py_checked_ = svc_.clock_->Steady();
  return found;
}

void Discovery::ForgetPython() {
  std::lock_guard lock(mu_);
  // Clearing the time is enough, since py_cmd_ is not returned from the cache without it.
  py_checked_.reset();
}

core::Result<void> Discovery::PythonProbe(const core::Context& ctx, const std::string& interpreter,
                                          const std::vector<std::string>& args) const {
  // The folder must exist before the process is started in it.
  if (auto made = platform::MakeDirs(YtdlpDir(), 0700); !made) return made;
  proc::Process p = proc::Command(ctx, interpreter, args);
  p.options.dir = YtdlpDir();
  // Keeps Python from importing modules out of the working folder and from writing bytecode files,
  // so the probe tests the installed module and leaves nothing behind.
  p.options.env = {{"PYTHONSAFEPATH", "1"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  auto exit = p.Run();
  if (!exit) return core::Fail(exit.error());
  if (auto err = proc::ExitError(*exit)) return core::Fail(err);
  return {};
}

core::Result<FFmpegFound> Discovery::FindFFmpeg() {
  auto s = svc_.settings();
  // Prefers the ffprobe that belongs to the chosen ffmpeg, then the one on the search path. An
  // empty result means neither exists, which does not make the search for ffmpeg fail.
  auto probe_beside = [this](const std::string& candidate) -> std::string {
    if (IsExecutable(candidate)) return candidate;
    auto found = LookPath("ffprobe");
    return found ? *found : std::string();
  };
  std::string configured(core::TrimSpace(s->media.ffmpeg_path));
  if (!configured.empty()) {
    std::string path = AbsoluteOrAsIs(configured);
    std::error_code ec;
    std::string dir;
    // The setting may name a folder or the program: "/ff" and "/ff/ffmpeg" both end as path
    // "/ff/ffmpeg" and dir "/ff". A path that cannot be examined goes to the else branch and is
    // refused by the check below.
    if (std::filesystem::is_directory(path, ec)) {
      dir = path;
      path = (std::filesystem::path(dir) / "ffmpeg").string();
    } else {
      dir = std::filesystem::path(path).parent_path().string();
    }
    if (!IsExecutable(path)) {
      return core::Fail(ToolMissingError(
          "postprocess",
          "the configured media.ffmpegPath does not exist or is not executable: " + path));
    }
    return FFmpegFound{.ffmpeg = path,
                       .ffprobe = probe_beside((std::filesystem::path(dir) / "ffprobe").string()),
                       .source = "settings"};
  }
  if (std::string managed = svc_.tools_.Path("ffmpeg"); IsExecutable(managed)) {
    return FFmpegFound{.ffmpeg = managed,
                       .ffprobe = probe_beside(svc_.tools_.Path("ffprobe")),
                       .source = "managed"};
  }
  auto found = LookPath("ffmpeg");
  if (found) {
    auto probe = LookPath("ffprobe");
    return FFmpegFound{
        .ffmpeg = *found, .ffprobe = probe ? *probe : std::string(), .source = "path"};
  }
  return core::Fail(
      ToolMissingError("postprocess",
                       "ffmpeg was not found; install the video tools (Settings > Video "
                       "& audio > Video tools, or \"dovrik tools install\") or set "
                       "media.ffmpegPath",
                       found.error()));
}

core::Result<ffmpeg::Runner> Discovery::FfmpegRunner() {
  auto found = FindFFmpeg();
  if (!found) return core::Fail(found.error());
  return ffmpeg::Runner{.ffmpeg = found->ffmpeg, .ffprobe = found->ffprobe, .logger = svc_.log_};
}

JSRuntimeInfo Discovery::JSRuntime(const core::Context& ctx) {
  // The zero age means that only a change of the file's time or size causes a new read. A failed
  // read becomes an empty version: Deno is still reported as found, but Node.js is passed over, as
  // NodeMajor("") is 0.
  auto version_of = [&](const std::string& kind, const std::string& path) {
    auto v = CachedVersion(kind + "|" + path, path, core::Duration::zero(),
                           [&] { return ToolVersion(ctx, path); });
    return v ? *v : std::string();
  };
  if (std::string managed = svc_.tools_.Path("deno"); IsExecutable(managed)) {
    return {.name = "deno",
            .path = managed,
            .source = "managed",
            .version = version_of("deno", managed),
            .found = true};
  }
  if (auto deno = LookPath("deno")) {
    return {.name = "deno",
            .path = *deno,
            .source = "path",
            .version = version_of("deno", *deno),
            .found = true};
  }
  // Both names are tried to the end, so an old "node" does not hide a newer "nodejs".
  for (const char* name : {"node", "nodejs"}) {
    auto node = LookPath(name);
    if (!node) continue;
    std::string version = version_of("node", *node);
    if (NodeMajor(version) >= kMinNodeMajor) {
      return {.name = "node",
              .path = *node,
              .source = "path",
              .version = "node " + version,
              .found = true};
    }
  }
  return {};
}

// Gives one "name:path" entry, such as "deno:/usr/bin/deno", or an empty list when there is no
// runtime or the yt-dlp version is unreadable or too old for one.
std::vector<std::string> Discovery::JsRuntimes(const core::Context& ctx,
                                               const ytdlp::Command& cmd) {
  JSRuntimeInfo rt = JSRuntime(ctx);
  if (!rt.found) return {};
  auto version = YtdlpVersion(ctx, cmd);
  if (!version || !TakesJSRuntime(*version)) return {};
  return {rt.name + ":" + rt.path};
}

// An empty answer means that nothing is known against the copy, which includes a version that
// could not be read.
std::string Discovery::YtdlpUnfit(const core::Context& ctx, const ytdlp::Command& cmd) {
  auto version = YtdlpVersion(ctx, cmd);
  if (!version) return {};
  std::string message;
  if (TakesJSRuntime(*version)) {
    std::lock_guard lock(mu_);
    // The version is part of the key, so a note dies with the release it was made for: after an
    // update the lookup uses another key and finds nothing.
    auto it = lack_.find(cmd.String() + "@" + *version);
    if (it != lack_.end()) message = it->second;
  } else {
    message = "yt-dlp " + *version + " is too old for Dovrik, which needs the release " +
              std::string(kMinYtDlpRelease) + " or a newer one";
  }
  if (!message.empty() && cmd.source == "settings") {
    message +=
        "; media.ytDlpPath points to it: set a newer copy there, or clear the setting to use the "
        "one Dovrik installs";
  }
  return message;
}

void Discovery::NoteLacking(const core::Context& ctx, const std::string& message,
                            const ytdlp::Command& cmd) {
  if (cmd.source != "path" && cmd.source != "python") return;
  // Asked before mu_ is taken, because the version cache is guarded by the same mutex, which
  // cannot be locked twice by one thread.
  auto version = YtdlpVersion(ctx, cmd);
  if (!version) return;
  std::lock_guard lock(mu_);
  lack_[cmd.String() + "@" + *version] = message;
}

// No value means the attempt may go ahead. With an empty runtime list, the reason depends on
// whether a runtime exists, in which case yt-dlp is the obstacle, or not.
std::optional<SkippedAttempt> Discovery::YoutubeSession(const core::Context& ctx,
                                                        const std::vector<std::string>& runtimes,
                                                        const ytdlp::Command& cmd) {
  if (!runtimes.empty()) return std::nullopt;
  if (JSRuntime(ctx).found) {
    std::string unfit = YtdlpUnfit(ctx, cmd);
    // Reached for instance when the version could not be read, so the message still names a cause.
    if (unfit.empty()) unfit = "the yt-dlp in use cannot use the JavaScript runtime";
    return SkippedAttempt{.reason = "tool_missing",
                          .message =
                              "not tried: YouTube needs a yt-dlp that runs the player JavaScript "
                              "for the requests of a signed-in session; " +
                              unfit + "; install the video tools"};
  }
  return SkippedAttempt{.reason = "js_runtime_missing",
                        .message =
                            "not tried: YouTube needs a JavaScript runtime for the requests of a "
                            "signed-in session; install the video tools"};
}

core::Result<std::string> Discovery::LocateTool(std::string_view name) {
  std::string key(name);
  // The suffix is cut before the name is lowered, so "FFmpeg.exe" becomes "ffmpeg" but
  // "ffmpeg.EXE" becomes "ffmpeg.exe", matches no name below and is passed on.
  if (key.ends_with(".exe")) key.resize(key.size() - 4);
  key = core::AsciiLower(key);
  if (key == "deno") {
    JSRuntimeInfo rt = JSRuntime(svc_.ctx_);
    // JSRuntime may answer with Node.js, which must not be handed out under the name deno.
    if (rt.found && rt.name == "deno") return rt.path;
    return core::Fail(ToolMissingError("", "deno not found"));
  }
  if (key == "ffmpeg" || key == "ffprobe") {
    auto found = FindFFmpeg();
    if (!found) return core::Fail(found.error());
    if (key == "ffmpeg") return found->ffmpeg;
    if (!found->ffprobe.empty()) return found->ffprobe;
    return core::Fail(ToolMissingError("", "ffprobe not found"));
  }
  if (key == "yt-dlp" || key == "yt_dlp" || key == "youtube-dl") {
    auto cmd = YtDlp();
    if (!cmd) return core::Fail(cmd.error());
    // With arguments the path is the Python interpreter, and a caller that runs the path alone
    // would start Python instead of yt-dlp.
    if (!cmd->args.empty()) {
      return core::Fail(ToolMissingError(
          "", "yt-dlp is only available as a Python module (" + cmd->String() + ")"));
    }
    return cmd->path;
  }
  // Passes the name as it was given, not the shortened key.
  if (base_tools_) return base_tools_->Path(name);
  auto found = LookPath(name);
  if (found) return found;
  return core::Fail(ToolMissingError("", std::string(name) + " not found in PATH", found.error()));
}

std::string Discovery::YtdlpDir() const { return svc_.data_dir_ + "/tmp/ytdlp-cwd"; }

// The finders search through this one call, so a replaced look_path_ changes them all alike.
core::Result<std::string> Discovery::LookPath(std::string_view name) const {
  return look_path_(name);
}

}  // namespace dovrik::media
