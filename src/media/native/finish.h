// The finishing step of a native run: the joined tracks become the task's output files in its
// temporary folder. Audio-only runs extract the sound in the asked format; otherwise FFmpeg merges
// the video, the audio and (when wanted and possible) the subtitles into the asked container, with
// one retry into Matroska when the container is refused; without FFmpeg a single track is kept in
// its own container with the "ffmpeg_missing" warning. Subtitles not embedded become
// "<title>.<lang>.vtt" files beside the main file.
//
// Called on the task's thread, after every track was joined and the state saved.
#pragma once

#include <set>
#include <string>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "media/native/engine.h"

namespace dovrik::media::native {

// The staged result: the main file first, then the side subtitles; Meta holds "mediaEngine"
// ("native-<engine>"), "mediaTitle" and, when the plan names one, "mediaFormat".
[[nodiscard]] core::Result<core::JobResult> Finish(const core::Context& ctx, const Env& env,
                                                   const core::Job& job, const FinishInput& in);

// The language as a file-name word: lower case, letters and digits, "-" for "-" and "_", at most
// 35 characters kept, "-" trimmed; empty without a primary language.
std::string LangTag(std::string_view lang);

}  // namespace dovrik::media::native
