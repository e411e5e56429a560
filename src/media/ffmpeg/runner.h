// The one place where the media feature starts FFmpeg and ffprobe. A Runner holds the two tool
// paths (made anew by tool discovery for each task or conversion; empty paths mean the tool was not
// found). Its operations copy streams into another container (Remux), mux separately downloaded
// video, audio and subtitles (Merge), write the audio as an audio file (Extract) and re-encode a
// video for a container (Transcode). Each writes a temporary ".dovrik-ff-*" file beside the output
// and renames it into place, so the output path holds either a complete file or what it held
// before. Probe reads a file's format and streams through ffprobe.
//
// Every tool runs as a child in its own process group bound to the caller's context: cancelling
// ends the tool and its descendants, and the operation then returns the context's cause as it is.
// Other failures are task errors of operation "postprocess" (see the kinds in each comment). A
// Runner is never changed after it is made, so any number of threads may use one at once; two
// operations must not write the same output at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/log.h"

namespace dovrik::media::ffmpeg {

using Tags = std::map<std::string, std::string>;

// The part of ffprobe's JSON the feature reads; other members are ignored.
struct ProbeFormat {
  std::string format_name;  // demuxer names separated by commas
  std::string duration;     // seconds as a decimal number
  std::string start_time;
  std::string size;
  std::string bit_rate;
  Tags tags;

  template <class V>
  void Fields(V& v) {
    v("format_name", format_name);
    v("duration", duration);
    v("start_time", start_time);
    v("size", size);
    v("bit_rate", bit_rate);
    v("tags", tags);
  }
};

struct ProbeStream {
  int64_t index = 0;
  std::string codec_name;  // "aac", "h264"
  std::string codec_type;  // "video", "audio", "subtitle", ...
  int64_t width = 0;
  int64_t height = 0;
  std::string sample_rate;
  int64_t channels = 0;
  std::string avg_frame_rate;
  std::string duration;
  std::map<std::string, int64_t> disposition;
  Tags tags;

  template <class V>
  void Fields(V& v) {
    v("index", index);
    v("codec_name", codec_name);
    v("codec_type", codec_type);
    v("width", width);
    v("height", height);
    v("sample_rate", sample_rate);
    v("channels", channels);
    v("avg_frame_rate", avg_frame_rate);
    v("duration", duration);
    v("disposition", disposition);
    v("tags", tags);
  }
};

struct ProbeInfo {
  ProbeFormat format;
  std::vector<ProbeStream> streams;  // in ffprobe's order

  // Whether format_name, split at commas, holds name exactly (case matters).
  bool HasFormat(std::string_view name) const;

  template <class V>
  void Fields(V& v) {
    v("format", format);
    v("streams", streams);
  }
};

// A subtitle file to embed: its language as the source named it, and a display name (may be empty).
struct Subtitle {
  std::string path;
  std::string lang;
  std::string title;
};

struct Runner {
  std::string ffmpeg;   // full path; empty: FFmpeg was not found
  std::string ffprobe;  // full path; empty: not found (FFmpeg may exist without it)
  core::Logger logger;  // debug records of the (redacted) command lines

  // Format and streams of the file. Errors: tool_missing without ffprobe; the classified failure
  // of ffprobe; unsupported "ffprobe output too large" past 8 MiB; internal "cannot parse ffprobe
  // output"; the context's cause when it ended (or the 120 s limit passed).
  [[nodiscard]] core::Result<ProbeInfo> Probe(const core::Context& ctx,
                                              const std::string& path) const;

  // Copies the video and audio streams (and for Matroska the subtitles) into the container of
  // out's extension. unsupported "unsupported container <ext>" for an extension without muxer.
  [[nodiscard]] core::Result<void> Remux(const core::Context& ctx, const std::string& in,
                                         const std::string& out) const;
  // Muxes video (input 0), audio (may be empty) and subtitles into out, with the title and tags as
  // metadata (tags may be null). internal "merge without input" without video; unsupported
  // "container <c> cannot embed subtitles".
  [[nodiscard]] core::Result<void> Merge(const core::Context& ctx, const std::string& video,
                                         const std::string& audio,
                                         const std::vector<Subtitle>& subtitles,
                                         const std::string& out, const std::string& title,
                                         const Tags* tags) const;
  // Writes the first audio stream of in as format (see AudioExt) at quality: a level 0-10 or a bit
  // rate ("192k"); empty for the format's default. unsupported "unsupported audio format <f>" and,
  // when ffprobe sees none, "the input has no audio stream".
  [[nodiscard]] core::Result<void> Extract(const core::Context& ctx, const std::string& in,
                                           const std::string& out, std::string_view format,
                                           std::string_view quality, const std::string& title,
                                           const Tags* tags) const;
  // Re-encodes into mp4, mov, m4v, mkv (H.264 and AAC) or webm (VP9 and Opus); unsupported
  // "unsupported video container <c>" for anything else.
  [[nodiscard]] core::Result<void> Transcode(const core::Context& ctx, const std::string& in,
                                             const std::string& out) const;

  // Runs FFmpeg with exactly args (the caller puts the common prefix first) and waits for it;
  // standard output is drained, the last 16 KiB of standard error classify a failure.
  [[nodiscard]] core::Result<void> Run(const core::Context& ctx,
                                       const std::vector<std::string>& args) const;
  // Whether the AAC audio of path is in ADTS framing (an MPEG-TS or raw AAC source), which MP4
  // needs converted. False on any failure and without ffprobe.
  bool NeedsADTSFix(const core::Context& ctx, const std::string& path) const;
};

// The version of the tool at path from "<path> -hide_banner -version" (within 15 s). Errors of
// kind tool_missing: "cannot run <name> -version", "empty version output".
[[nodiscard]] core::Result<std::string> ToolVersion(const core::Context& ctx,
                                                    const std::string& path);
// The word after the first field "version" of the line; without one, the trimmed line.
std::string ParseVersion(std::string_view line);

// The FFmpeg muxer for a file extension (one leading dot dropped, any case); empty for none.
std::string Muxer(std::string_view ext);
// Whether the container can embed subtitles (mov, mp4, m4a, m4v, mkv, webm; any case).
bool SupportsSubtitles(std::string_view container);
// The output extension of an audio format ("ogg" for "vorbis"); nothing for an unsupported format.
std::optional<std::string> AudioExt(std::string_view format);

}  // namespace dovrik::media::ffmpeg

DOVRIK_JSON_CODEC(dovrik::media::ffmpeg::ProbeInfo);
