// Conversion of finished files for other features (the automation's convert action, through the
// named service "media.convert"): another audio format (the audio is extracted) or another video
// container (the streams are copied, and re-encoded only when they do not fit). The result is
// written next to the source under a free name; the source is never changed. A result equal to
// the input means nothing had to be done.
//
// A Converter holds only getters and may be used by any number of threads at once: the exclusive
// creation of the reserved output keeps two conversions of one file from choosing the same name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg/runner.h"

namespace dovrik::media {

struct Converter {
  // The FFmpeg runner, found anew for each conversion; its error (FFmpeg missing) is returned as
  // it is.
  std::function<core::Result<ffmpeg::Runner>()> ffmpeg_runner;
  // The longest file name in bytes, read at each use; below 1 means 200.
  std::function<int()> max_filename_length;

  // Converts the file into folder (empty: the file's own folder) as format: an audio format
  // ("mp3", "vorbis", ...) at quality, or a container "mp4", "mkv", "webm" or "mov"; a leading
  // dot and any case are accepted. Returns the new file's path, or the input's when it already
  // has the container. Errors (task errors of operation "postprocess"): invalid_input "the file to
  // convert does not exist" and "the conversion directory does not exist", unsupported
  // "unsupported conversion format <f>", io when no output can be created, FFmpeg's failure, or
  // the context's error when it was cancelled. No output file is left after a failure.
  [[nodiscard]] core::Result<std::string> Convert(const core::Context& ctx, const std::string& path,
                                                  const std::string& folder,
                                                  std::string_view format,
                                                  std::string_view quality) const;
};

// Creates an empty file (mode 0644) under the first free name of name, "name (1)" ... "name (999)"
// with the extension, at most limit bytes, inside folder, and returns its path. Errors: the
// refusal of the safe join, io "cannot create the converted file", io "no free file name for the
// converted file".
[[nodiscard]] core::Result<std::string> ReserveName(const std::string& folder,
                                                    std::string_view name, std::string_view ext,
                                                    int limit);

}  // namespace dovrik::media
