// The small rules of a media task that need nothing of the running service: which addresses a
// media task may have, which engine an earlier run left in the job state, the size a probe
// estimates from the listed formats, and the title the native engine names its output after.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "core/media_info.h"
#include "core/task.h"

namespace dovrik::media {

// Only absolute http and https URLs with a host: otherwise invalid_input "media URLs must be
// absolute http or https URLs" (operation probe), wrapping the parse error when there is one.
[[nodiscard]] core::Result<void> ValidateURL(std::string_view text);

// The engine a job state names: "native" with the kind "hls", "dash" or "file" ("direct" in the
// state), "ytdlp" with no kind, or nothing (empty engine) for no state, a state that is not a JSON
// object, or any other engine.
struct StateEngine {
  std::string engine;
  std::string kind;
  friend bool operator==(const StateEngine&, const StateEngine&) = default;
};
StateEngine EngineOfState(const core::Bytes& state);

// The size a probe announces: the largest video-only size plus the largest audio-only size when a
// video-only format has a size, else the largest size of a format with picture and sound, else -1.
// Formats marked DRM and formats without a positive size do not count.
int64_t ProbeSize(const std::vector<core::MediaFormat>& formats);

// The title of the native output: the task's "mediaTitle", else its name without extension,
// unless that is empty or a manifest's usual name ("index", "master", "playlist", ...); then empty,
// and the planners take one from the URL.
std::string NativeTitle(const core::Task& task);

}  // namespace dovrik::media
