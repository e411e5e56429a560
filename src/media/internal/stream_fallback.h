// The stream fallback of a media task: when the site refused yt-dlp twice, a stream the browser
// saw on the page is downloaded by the native engine instead, and every state saved on the way
// carries that stream, so a paused or restarted task resumes it without yt-dlp.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/media_info.h"
#include "core/task.h"
#include "media/internal/fallback.h"
#include "media/internal/ladder.h"
#include "media/internal/params.h"

namespace dovrik::media {

class Service;

// Tries the streams the recipe book holds for the task's page through ladder. Nothing (not taken
// place) when none is fresh or the task is a playlist; otherwise the outcome of RunFallback, or
// the ladder's failure when no stream could be read.
[[nodiscard]] std::optional<core::Result<core::JobResult>> Fallback(
    Service& svc, const core::Context& ctx, const core::Job& job, std::string_view policy,
    Ladder& ladder, const NetParams& params, const core::MediaOptions& options);

// Downloads stream natively with the task's reporter wrapped in a FallbackReporter, without the
// task's cookies, secret headers or login. A failure (not a cancellation) resets the job state to
// {"v":1,"engine":"ytdlp"} through the task's own reporter.
[[nodiscard]] core::Result<core::JobResult> RunFallback(Service& svc, const core::Context& ctx,
                                                        const core::Job& job,
                                                        std::string_view policy,
                                                        const NetParams& params,
                                                        const FallbackStream& stream,
                                                        const core::MediaOptions& options);

// The format a file stream is read as: among formats not marked DRM, the tallest within
// max_height (every one when it is 0 or less), else the lowest above it, the first on equal
// heights; null when every format is marked.
const core::MediaFormat* FallbackFormat(const std::vector<core::MediaFormat>& formats,
                                        int64_t max_height);

}  // namespace dovrik::media
