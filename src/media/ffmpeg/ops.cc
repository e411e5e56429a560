// The four FFmpeg operations: each derives the muxer from the output's extension, refuses what
// cannot work before any file exists, then runs FFmpeg into a temporary output and commits it.
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "media/ffmpeg/internal/steps.h"
#include "media/ffmpeg/runner.h"
#include "media/internal/names/names.h"

namespace dovrik::media::ffmpeg {

namespace {

using core::ErrorKind;
using internal::Input;

core::Error UnsupportedError(std::string message) {
  return core::NewError(ErrorKind::kUnsupported, "postprocess", std::move(message));
}

bool Mp4Family(std::string_view c) { return c == "mp4" || c == "mov" || c == "m4a" || c == "m4v"; }

// The subtitle codec a container embeds; empty when it cannot.
std::string SubtitleCodec(std::string_view c) {
  if (Mp4Family(c)) return "mov_text";
  if (c == "mkv") return "srt";
  if (c == "webm") return "webvtt";
  return {};
}

std::vector<std::string> Prefixed(std::initializer_list<std::string> rest) {
  std::vector<std::string> args(internal::kPrefix.begin(), internal::kPrefix.end());
  args.insert(args.end(), rest);
  return args;
}

void Append(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
}

// Points FFmpeg at a temporary output beside out, runs it and moves the result into place.
core::Result<void> RunInto(const Runner& r, const core::Context& ctx, std::vector<std::string> args,
                           const std::string& muxer, const std::string& out) {
  auto temp = internal::TempOut(out);
  if (!temp.has_value()) return core::Fail(temp.error());
  Append(args, {"-f", muxer, Input(*temp)});
  auto ran = r.Run(ctx, args);
  return internal::Commit(*temp, out, ran.has_value() ? core::Error() : ran.error());
}

}  // namespace

std::string Muxer(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kMuxers = {{
      {"mp4", "mp4"},
      {"m4v", "mp4"},
      {"mov", "mov"},
      {"m4a", "ipod"},
      {"mkv", "matroska"},
      {"mka", "matroska"},
      {"webm", "webm"},
      {"ts", "mpegts"},
      {"mp3", "mp3"},
      {"aac", "adts"},
      {"flac", "flac"},
      {"wav", "wav"},
      {"opus", "opus"},
      {"ogg", "ogg"},
      {"oga", "ogg"},
  }};
  if (ext.starts_with('.')) ext.remove_prefix(1);
  std::string lower = core::AsciiLower(ext);
  for (const auto& [e, m] : kMuxers) {
    if (e == lower) return std::string(m);
  }
  return {};
}

bool SupportsSubtitles(std::string_view container) {
  return !SubtitleCodec(core::AsciiLower(container)).empty();
}

std::optional<std::string> AudioExt(std::string_view format) {
  std::string f = core::AsciiLower(format);
  if (f == "vorbis" || f == "ogg") return "ogg";
  if (f == "aac" || f == "m4a" || f == "mp3" || f == "wav" || f == "flac" || f == "opus") return f;
  return std::nullopt;
}

core::Result<void> Runner::Remux(const core::Context& ctx, const std::string& in,
                                 const std::string& out) const {
  std::string c = internal::ContainerOf(out);
  std::string m = Muxer(c);
  if (m.empty()) return core::Fail(UnsupportedError("unsupported container " + c));
  auto args = Prefixed({"-i", Input(in), "-map", "0:v?", "-map", "0:a?", "-dn", "-c", "copy"});
  // Only Matroska takes the input's subtitle streams as they are.
  if (c == "mkv") Append(args, {"-map", "0:s?"});
  if (Mp4Family(c)) {
    if (NeedsADTSFix(ctx, in)) Append(args, {"-bsf:a", "aac_adtstoasc"});
    Append(args, {"-movflags", "+faststart"});
  }
  return RunInto(*this, ctx, std::move(args), m, out);
}

core::Result<void> Runner::Merge(const core::Context& ctx, const std::string& video,
                                 const std::string& audio, const std::vector<Subtitle>& subtitles,
                                 const std::string& out, const std::string& title,
                                 const Tags* tags) const {
  std::string c = internal::ContainerOf(out);
  std::string m = Muxer(c);
  if (m.empty()) return core::Fail(UnsupportedError("unsupported container " + c));
  if (video.empty()) {
    return core::Fail(core::NewError(ErrorKind::kInternal, "postprocess", "merge without input"));
  }
  std::string sub_codec = SubtitleCodec(c);
  if (!subtitles.empty() && sub_codec.empty()) {
    return core::Fail(UnsupportedError("container " + c + " cannot embed subtitles"));
  }
  auto args = Prefixed({"-i", Input(video)});
  if (!audio.empty()) Append(args, {"-i", Input(audio)});
  for (const auto& s : subtitles) Append(args, {"-i", Input(s.path)});
  Append(args, {"-map", "0:v?", "-map", audio.empty() ? "0:a?" : "1:a:0"});
  size_t first_sub = audio.empty() ? 1 : 2;
  for (size_t i = 0; i < subtitles.size(); ++i) {
    Append(args, {"-map", fmt::format("{}:0", first_sub + i)});
  }
  Append(args, {"-dn", "-c", "copy"});
  if (!subtitles.empty()) {
    Append(args, {"-c:s", sub_codec});
    for (size_t i = 0; i < subtitles.size(); ++i) {
      std::string stream = fmt::format("-metadata:s:s:{}", i);
      Append(args, {stream, "language=" + names::Lang3(subtitles[i].lang)});
      if (!subtitles[i].title.empty()) Append(args, {stream, "title=" + subtitles[i].title});
    }
  }
  if (Mp4Family(c)) {
    if (NeedsADTSFix(ctx, audio.empty() ? video : audio)) Append(args, {"-bsf:a", "aac_adtstoasc"});
    Append(args, {"-movflags", "+faststart"});
  }
  auto meta = internal::MetadataArgs(title, tags);
  args.insert(args.end(), meta.begin(), meta.end());
  return RunInto(*this, ctx, std::move(args), m, out);
}

core::Result<void> Runner::Extract(const core::Context& ctx, const std::string& in,
                                   const std::string& out, std::string_view format,
                                   std::string_view quality, const std::string& title,
                                   const Tags* tags) const {
  std::string f = core::AsciiLower(format);
  std::string source;
  if (!ffprobe.empty()) {
    // A failed probe is no error: the audio is then encoded without knowing its codec.
    if (auto info = Probe(ctx, in); info.has_value()) {
      auto it = std::find_if(info->streams.begin(), info->streams.end(),
                             [](const ProbeStream& s) { return s.codec_type == "audio"; });
      if (it == info->streams.end())
        return core::Fail(UnsupportedError("the input has no audio stream"));
      source = it->codec_name;
    }
  }
  internal::AudioArgs codec = internal::AudioCodecArgs(f, quality, source);
  if (codec.muxer.empty()) return core::Fail(UnsupportedError("unsupported audio format " + f));
  auto args =
      Prefixed({"-i", Input(in), "-map", "0:a:0", "-vn", "-sn", "-dn", "-map_metadata", "0"});
  args.insert(args.end(), codec.args.begin(), codec.args.end());
  if (codec.muxer == "ipod" && source == "aac" && NeedsADTSFix(ctx, in)) {
    Append(args, {"-bsf:a", "aac_adtstoasc"});
  }
  auto meta = internal::MetadataArgs(title, tags);
  args.insert(args.end(), meta.begin(), meta.end());
  return RunInto(*this, ctx, std::move(args), codec.muxer, out);
}

core::Result<void> Runner::Transcode(const core::Context& ctx, const std::string& in,
                                     const std::string& out) const {
  std::string c = internal::ContainerOf(out);
  std::string m = Muxer(c);
  std::vector<std::string> codec;
  if (c == "mp4" || c == "mov" || c == "m4v" || c == "mkv") {
    codec = {"-c:v",     "libx264", "-preset", "veryfast", "-crf", "23",
             "-pix_fmt", "yuv420p", "-c:a",    "aac",      "-b:a", "192k"};
  } else if (c == "webm") {
    codec = {"-c:v",      "libvpx-vp9", "-b:v",      "0", "-crf", "32",      "-row-mt", "1",
             "-deadline", "good",       "-cpu-used", "4", "-c:a", "libopus", "-b:a",    "128k"};
  } else {
    return core::Fail(UnsupportedError("unsupported video container " + c));
  }
  auto args = Prefixed(
      {"-i", Input(in), "-map", "0:v:0?", "-map", "0:a?", "-dn", "-sn", "-map_metadata", "0"});
  args.insert(args.end(), codec.begin(), codec.end());
  if (Mp4Family(c)) Append(args, {"-movflags", "+faststart"});
  return RunInto(*this, ctx, std::move(args), m, out);
}

}  // namespace dovrik::media::ffmpeg
