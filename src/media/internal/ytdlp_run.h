// The yt-dlp road of a media task: the page and its site repairs tried through the attempt ladder
// under the cookie policy, one yt-dlp download per attempt, with one transient retry and one retry
// without DRM-protected formats per run, duplicate outputs removed, and the stream fallback when
// the site refused yt-dlp twice.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/task.h"
#include "media/internal/params.h"

namespace dovrik::media {

class Service;

// The job state of a task that yt-dlp owns: {"v":1,"engine":"ytdlp"}.
core::Bytes YtDlpState();

// Saves YtDlpState() as the job's state. A failed save is logged as a warning, "cannot persist
// the media state", and the run goes on.
void SaveYtDlpState(const core::Job& job);

// Downloads job's page with yt-dlp into the job's temporary folder. The job state becomes
// {"v":1,"engine":"ytdlp"} before the first attempt. Success: the staged files, "mediaEngine"
// "ytdlp" and "mediaFiles" when more than one main file. Failure: the context's error once ctx
// ended; the error of YtDlp() unchanged when yt-dlp is missing; else the ladder's failure as a
// task error with "mediaError" set to its reason.
[[nodiscard]] core::Result<core::JobResult> RunYtDlp(Service& svc, const core::Context& ctx,
                                                     const core::Job& job, std::string_view policy,
                                                     const NetParams& params,
                                                     const core::MediaOptions& options);

}  // namespace dovrik::media
