// The steps FFmpeg operations share: the argument prefix, file arguments, the temporary output and
// its commit, failure classification, and the audio and metadata arguments. Pure functions except
// TempOut and Commit, which touch the file system; all safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "media/ffmpeg/runner.h"

namespace dovrik::media::ffmpeg::internal {

// What every operation's argument list starts with: quiet, no input from the terminal, overwrite
// the temporary output, only errors on standard error and key=value progress on standard output.
inline constexpr std::array<std::string_view, 8> kPrefix = {
    "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-nostats", "-progress", "pipe:1"};

// A path as FFmpeg must get it: "file:" and the absolute path, so a name that looks like a
// protocol or an option ("-x", "http:...") is always read as a file.
std::string Input(std::string_view path);

// The extension of the last path element, dot included; empty when there is none or it is longer
// than 16 bytes.
std::string TempExtension(std::string_view path);
// A new empty file ".dovrik-ff-<random><ext>" (mode 0644) beside the final path. Error: io
// "cannot create the ffmpeg output file: <cause>".
[[nodiscard]] core::Result<std::string> TempOut(const std::string& final_path);
// Moves the temporary output into place after a successful run, replacing the final path; removes
// it otherwise. Returns run_err unchanged when the run failed, or io "cannot move ffmpeg output".
[[nodiscard]] core::Result<void> Commit(const std::string& temp, const std::string& final_path,
                                        const core::Error& run_err);

// The task error for a failed FFmpeg or ffprobe: "ffmpeg: <last error line, redacted>" (or "ffmpeg
// failed"), its kind from the error lines, wait_err as cause.
core::Error ClassifiedError(const std::vector<std::string>& lines, const core::Error& wait_err);
// Every argument redacted for a log; args is not changed.
std::vector<std::string> RedactArgs(const std::vector<std::string>& args);

// The lower-case extension of the path's last element without its dot; empty when none.
std::string ContainerOf(std::string_view path);

struct Quality {
  int level = -1;    // 0 (best) to 10, or -1
  int bitrate = -1;  // kbit/s up to 1,000, or -1
};
// "192k", "192kbps" and "192" are 192 kbit/s; numbers up to 10 are levels (halves round up). Empty,
// negative and unreadable texts ("nan", "inf", hex, numbers past 64 bits) are no quality.
Quality ParseQuality(std::string_view text);

struct AudioArgs {
  std::vector<std::string> args;  // codec arguments
  std::string muxer;              // empty: unsupported format
};
// The codec arguments and muxer for format (lower case) at quality, copying when the source codec
// (empty when unknown) is already the format's.
AudioArgs AudioCodecArgs(std::string_view format, std::string_view quality,
                         std::string_view source_codec);

// "-metadata" pairs: the title, then the tags with keys of 1-64 [A-Za-z0-9_] in byte order ("title"
// among them only when title is empty).
std::vector<std::string> MetadataArgs(const std::string& title, const Tags* tags);
// The value without control characters (line feeds stay) and DEL, at most 4,096 bytes.
std::string CleanTag(std::string_view text);

}  // namespace dovrik::media::ffmpeg::internal
