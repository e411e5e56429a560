// Direct media files: a media file served as one plain HTTP resource, judged by its size, whether
// the server answers byte ranges and its first 256 KiB (or, for a large file that cannot be read
// in part, by its extension); its media information; and its download as a native plan, cut in
// 8 MiB ranges where the server allows, optionally with a separate audio file.
//
// Stateless; every function may run concurrently with the same client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/media_info.h"
#include "media/fetch/client.h"
#include "media/native/engine.h"

namespace dovrik::media::direct {

inline constexpr int64_t kHeadLimit = 256 << 10;

struct Probe {
  std::string url;
  int64_t size = -1;  // -1: unknown
  bool ranges = false;
  std::string ext;  // lower case, no dot
  double duration = 0;
  bool has_video = false;
  bool has_audio = false;
  int64_t width = 0;
  int64_t height = 0;
  bool drm = false;
};

[[nodiscard]] core::Result<Probe> Head(const core::Context& ctx, const fetch::Client& client,
                                       std::string_view url);

// The URL path's extension when it is a known audio or video one, else empty.
std::string ExtOf(std::string_view url);
// The last path element without its extension ("/" for slashes only, "" for no path).
std::string TitleOf(std::string_view url);

[[nodiscard]] core::Result<core::MediaInfo> Info(const core::Context& ctx,
                                                 const fetch::Client& client, std::string_view url);

// Downloads the file (and, for a video without sound, the separate audio file when given) with
// the segment engine. audio_url and title may be empty.
[[nodiscard]] core::Result<core::JobResult> Download(const core::Context& ctx,
                                                     const native::Env& env, const core::Job& job,
                                                     std::string_view url,
                                                     std::string_view audio_url,
                                                     std::string_view title,
                                                     native::Options options);

}  // namespace dovrik::media::direct
