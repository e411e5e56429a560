// The description of a DASH address for media information requests: title, duration, live and
// DRM flags, one format per audio or video representation of the first period, WebVTT subtitle
// tracks and audio languages. Live and protected presentations are described, not refused.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/media_info.h"
#include "media/fetch/client.h"

namespace dovrik::media::dash {

[[nodiscard]] core::Result<core::MediaInfo> Info(const core::Context& ctx,
                                                 const fetch::Client& client, std::string_view url);

}  // namespace dovrik::media::dash
