/*
 * Runs FFmpeg and ffprobe as child processes and sorts how each run ended into a result or a task
 * error. Run, Probe and ToolVersion follow one path: refuse an empty tool path, build the command,
 * attach sinks for its output, wait, then judge the outcome. The order of those checks decides
 * which error the caller sees. Probe's parsed result feeds NeedsADTSFix, and the first line
 * ToolVersion reads goes to ParseVersion.
 */
#include "media/ffmpeg/runner.h"

#include <algorithm>
#include <chrono>

#include "core/chars.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "media/ffmpeg/internal/steps.h"
#include "media/internal/proc/command.h"
#include "media/internal/proc/lines.h"
#include "media/internal/proc/tail.h"
#include "platform/process.h"
#include "platform/sys_error.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::media::ffmpeg::ProbeInfo);

namespace dovrik::media::ffmpeg {

namespace {

using core::ErrorKind;
using namespace std::chrono_literals;

constexpr long kErrTail = 16384;
constexpr long kProbeErrTail = 8192;
constexpr long kVersionTail = 4096;
constexpr size_t kProbeOutputMax = 8 << 20;
constexpr auto kVersionLimit = 15s;
constexpr auto kProbeLimit = 120s;

core::Error FFmpegMissingError(core::Error cause = {}) {
  return core::NewError(ErrorKind::kToolMissing, "postprocess",
                        "ffmpeg is required for this operation but was not found; install FFmpeg "
                        "or set media.ffmpegPath",
                        std::move(cause));
}

core::Error FFprobeMissingError(core::Error cause = {}) {
  return core::NewError(
      ErrorKind::kToolMissing, "postprocess",
      "ffprobe is required but was not found; install FFmpeg or set media.ffmpegPath",
      std::move(cause));
}

// Whether a failure of RunProcess happened at the start (not while waiting).
bool StartFailed(const core::Error& err) {
  // An error without a SysError inside counts as a start failure too, so Run reports its message
  // instead of classifying the child's stderr.
  auto sys = core::As<platform::SysError>(err);
  return sys == nullptr || sys->op == "start";
}

std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool ProbeInfo::HasFormat(std::string_view name) const {
  std::string_view names = format.format_name;
  // The <= lets an empty last field be compared as well. "mov,mp4" has 7 characters: start goes 0,
  // 4, then 8, which ends the loop.
  for (size_t start = 0; start <= names.size();) {
    size_t comma = names.find(',', start);
    if (comma == std::string_view::npos) comma = names.size();
    if (names.substr(start, comma - start) == name) return true;
    start = comma + 1;
  }
  return false;
}

core::Result<void> Runner::Run(const core::Context& ctx,
                               const std::vector<std::string>& args) const {
  if (ffmpeg.empty()) return core::Fail(FFmpegMissingError());
  proc::Process p = proc::Command(ctx, ffmpeg, args);
  proc::Tail err(kErrTail);
  // The progress lines are read only so that FFmpeg never blocks on a full pipe.
  proc::LineWriter progress;
  p.options.out = &progress;
  p.options.err = &err;
  logger.Debug("ffmpeg", {core::Attr::Any("args", internal::RedactArgs(args))});
  auto exit = p.Run();
  if (!exit.has_value()) {
    // Checked before the error itself: a cancelled run also fails, and the caller must get the
    // cause, not a process error.
    if (ctx.IsDone()) return core::Fail(ctx.Cause());
    if (platform::IsNotExist(exit.error())) return core::Fail(FFmpegMissingError(exit.error()));
    if (StartFailed(exit.error())) {
      return core::Fail(core::NewError(ErrorKind::kInternal, "postprocess",
                                       "cannot start ffmpeg: " + exit.error().Message(),
                                       exit.error()));
    }
    return core::Fail(internal::ClassifiedError(err.Lines(), exit.error()));
  }
  // A cancelled child can still yield an exit status. With the context tested first, even status 0
  // is reported as cancelled once the context has ended.
  if (ctx.IsDone()) return core::Fail(ctx.Cause());
  if (core::Error failed = proc::ExitError(*exit)) {
    return core::Fail(internal::ClassifiedError(err.Lines(), failed));
  }
  return {};
}

core::Result<ProbeInfo> Runner::Probe(const core::Context& ctx, const std::string& path) const {
  if (ffprobe.empty()) return core::Fail(FFprobeMissingError());
  auto [limited, cancel] = core::WithTimeout(ctx, kProbeLimit);
  proc::Process p = proc::Command(limited, ffprobe,
                                  {"-v", "error", "-print_format", "json", "-show_format",
                                   "-show_streams", internal::Input(path)});
  platform::LimitedBuffer out(kProbeOutputMax);
  proc::Tail err(kProbeErrTail);
  p.options.out = &out;
  p.options.err = &err;
  auto exit = p.Run();
  core::Error failed = exit.has_value() ? proc::ExitError(*exit) : exit.error();
  if (failed) {
    // limited ends with ctx or after 120 s, so this one test covers both. It is made only on
    // failure: a probe that succeeded is used even if the context ends just afterwards.
    if (limited.IsDone()) return core::Fail(limited.Cause());
    if (!exit.has_value() && platform::IsNotExist(failed)) {
      return core::Fail(FFprobeMissingError(failed));
    }
    return core::Fail(internal::ClassifiedError(err.Lines(), failed));
  }
  // A cut JSON text would fail to parse, so the overflow gets its own error before the parser
  // runs.
  if (out.Truncated()) {
    return core::Fail(
        core::NewError(ErrorKind::kUnsupported, "postprocess", "ffprobe output too large"));
  }
  auto json = core::ParseJson(out.String());
  core::Result<ProbeInfo> info =
      json.has_value() ? core::FromJson<ProbeInfo>(*json) : core::Fail(json.error());
  if (!info.has_value()) {
    return core::Fail(core::NewError(ErrorKind::kInternal, "postprocess",
                                     "cannot parse ffprobe output", info.error()));
  }
  return info;
}

// Costs a full ffprobe run. A cancelled context also yields false, so false does not prove that
// the audio needs no conversion.
bool Runner::NeedsADTSFix(const core::Context& ctx, const std::string& path) const {
  if (ffprobe.empty()) return false;
  auto info = Probe(ctx, path);
  if (!info.has_value()) return false;
  // The codec alone is not enough: AAC inside MP4 has no ADTS headers, so the container has to
  // match first.
  if (!info->HasFormat("mpegts") && !info->HasFormat("aac")) return false;
  return std::any_of(info->streams.begin(), info->streams.end(), [](const ProbeStream& s) {
    return s.codec_type == "audio" && s.codec_name == "aac";
  });
}

// A timeout or a cancelled context is also reported as kToolMissing, with the underlying error as
// its cause, unlike in Run and Probe.
core::Result<std::string> ToolVersion(const core::Context& ctx, const std::string& path) {
  if (path.empty()) return core::Fail(FFmpegMissingError());
  auto [limited, cancel] = core::WithTimeout(ctx, kVersionLimit);
  proc::Process p = proc::Command(limited, path, {"-hide_banner", "-version"});
  proc::Tail out(kVersionTail);
  p.options.out = &out;
  auto exit = p.Run();
  core::Error failed = exit.has_value() ? proc::ExitError(*exit) : exit.error();
  if (failed) {
    return core::Fail(core::NewError(ErrorKind::kToolMissing, "probe",
                                     fmt::format("cannot run {} -version", BaseName(path)),
                                     failed));
  }
  auto lines = out.Lines();
  if (lines.empty()) {
    return core::Fail(core::NewError(ErrorKind::kToolMissing, "probe", "empty version output"));
  }
  return ParseVersion(lines.front());
}

std::string ParseVersion(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && core::IsAsciiSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !core::IsAsciiSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  // i + 1 < size() keeps the next field in range and, unlike size() - 1, cannot wrap when there
  // are no fields. "ffmpeg version X built" gives "X"; a line whose only "version" is its last
  // word falls through to the trimmed line.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] == "version") return std::string(fields[i + 1]);
  }
  return std::string(core::TrimUnicodeSpace(line));
}

}  // namespace dovrik::media::ffmpeg
