// DRM flagging of the HLS formats of an inspected page: yt-dlp marks a format as DRM only when it
// knows so, while an HLS format's protection shows in its playlist's keys. DRMCheck reads the
// playlist of the best format of at most three manifests (one thread each, no retry, all within
// one shared limit of 5 s) and marks every format of a protected manifest; Unprotected uses the
// same check after a yt-dlp download failed on DRM to find formats that can still be downloaded.
//
// The check never fails its caller: what it cannot read stays as yt-dlp listed it. A DRMCheck is
// a plain value; any number of threads may use one at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/media_info.h"
#include "core/services.h"
#include "core/task.h"
#include "media/ytdlp/options.h"
#include "media/ytdlp/runner.h"

namespace dovrik::media {

// The formats that come from one HLS manifest.
struct HLSGroup {
  std::set<std::string> ids;
  std::string playlist;  // the media playlist of best: the one that is read
  core::MediaFormat best;
};

// The groups of the HLS formats that the media lists and that are not marked DRM yet, keyed by
// manifest (the playlist when a format has none), in the order of first appearance.
std::vector<HLSGroup> HLSGroups(const core::MediaInfo& media,
                                const std::vector<ytdlp::HLSFormat>& hls);

// The referer for reading playlist on behalf of page: the page's origin ("scheme://host/") when
// the two lie on different sites or an https page would be named to a plain-HTTP address; the
// page without user information and fragment otherwise; empty for a page without host.
std::string RefererFor(std::string_view page, std::string_view playlist);

// The greatest height among the formats whose id is one of the selector's pieces (split at "+"
// and "/"); 0 when none matches.
int64_t HeightOf(const std::vector<core::MediaFormat>& formats, std::string_view selector);

// What the check sends of a request: never its cookies, secret headers or login.
struct DRMParams {
  std::string proxy;
  std::string user_agent;
  std::map<std::string, std::string> headers;  // plain headers; "Cookie" entries are dropped
};

struct Unprotection {
  std::vector<std::string> excluded;  // protected format ids, in format order
  bool found = false;                 // false: no alternative
  core::MediaOptions options;         // the options to download with
};

struct DRMCheck {
  std::shared_ptr<core::HTTPClientFactory> http;  // required
  std::string version;                            // the daemon's, for the default user agent
  core::Logger logger;
  // Bounds every playlist read of one call together.
  std::chrono::milliseconds limit = std::chrono::seconds(5);

  // Marks the formats of protected groups (never clears a mark), then sets the media's "drm" when
  // it has formats and every one is marked.
  void FlagProtected(const core::Context& ctx, std::string_view page, std::string_view user_agent,
                     core::MediaInfo& media, const DRMParams& params,
                     const std::vector<ytdlp::HLSFormat>& hls) const;

  // Inspects the page of req again (no playlist) in folder and flags it; the protected ids and
  // options whose explicit format gave way to the height it had, or no alternative when the
  // inspection fails, the page is a playlist, nothing or everything is protected, or yt-dlp
  // cannot be told to leave the ids out.
  Unprotection Unprotected(const core::Context& ctx, const ytdlp::Runner& runner,
                           const std::string& folder, const ytdlp::Request& req,
                           const DRMParams& params, const core::MediaOptions& options) const;
};

}  // namespace dovrik::media
