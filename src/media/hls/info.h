// The description of an HLS address for media information requests: title, duration, live and
// DRM flags, one format per variant ("v<index>") and per audio rendition ("a<index>"), subtitle
// tracks and audio languages. Live and protected streams are described, not refused.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/media_info.h"
#include "media/fetch/client.h"

namespace dovrik::media::hls {

[[nodiscard]] core::Result<core::MediaInfo> Info(const core::Context& ctx,
                                                 const fetch::Client& client, std::string_view url);

}  // namespace dovrik::media::hls
