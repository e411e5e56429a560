// Media information requests: what can be downloaded from one page or stream address without
// downloading anything. The request is validated, then either read directly by the native engines
// (a manifest address) or put through the attempt ladder: the page and its repaired forms through
// yt-dlp, the streams the browser saw, the address's own content. The answer carries the source
// that worked and every attempt made; the recipe book remembers what worked for later requests.
// The route POST /api/v1/media/info serves it.
//
// Runs on the caller's thread; any number of requests may run at once, each with its own ladder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apiutil/http.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/media_info.h"
#include "core/media_request.h"
#include "core/task.h"
#include "media/internal/ladder.h"
#include "media/internal/params.h"

namespace dovrik::media {

class Service;

inline constexpr size_t kMaxInfoURL = 8192;
inline constexpr size_t kMaxCandidates = 5;
inline constexpr size_t kMaxInfoUserAgent = 512;
inline constexpr size_t kMaxHintTitle = 1024;

// The body of the information route.
using InfoRequest = core::MediaInfoRequest;

// unsupported (probe): "the address is a web page, not a stream"; one shared value.
const core::Error& ErrNotAStream();

// The information of the request with no stored credential.
[[nodiscard]] core::Result<core::MediaInfo> Info(Service& svc, const core::Context& ctx,
                                                 InfoRequest request);
// The whole flow; credential_id is the task's stored credential (empty: none).
[[nodiscard]] core::Result<core::MediaInfo> InfoFor(Service& svc, const core::Context& ctx,
                                                    std::string_view credential_id,
                                                    InfoRequest request);

struct Normalized {
  std::vector<std::string> pages;
  std::string policy;
};
// Validates the request and trims its address and streams in place. Refusals: invalid_input
// (probe) for an address that is no absolute http(s) URL, else validation errors.
[[nodiscard]] core::Result<Normalized> Normalize(const core::MediaSettings& settings,
                                                 InfoRequest& request);
// The address followed by the usable candidates, trimmed and unique.
[[nodiscard]] core::Result<std::vector<std::string>> CleanPages(
    const std::string& address, const std::vector<std::string>& candidates);
// The pages that are not also one of the streams' addresses.
std::vector<std::string> PagesOnly(const std::vector<std::string>& pages,
                                   const std::vector<core::MediaStream>& streams);

// The content rung: whether the address itself is a stream or a media file. A page that is not
// one leaves no attempt behind.
std::tuple<core::MediaInfo, Step, bool> ContentInfo(const core::Context& ctx, Ladder& ladder,
                                                    const MediaDeps& deps,
                                                    const NetParams& params,
                                                    const InfoRequest& request);
// The direct native read of the address, outside the ladder.
[[nodiscard]] core::Result<core::MediaInfo> DirectInfo(const core::Context& ctx,
                                                       const MediaDeps& deps,
                                                       std::string_view policy,
                                                       const NetParams& params,
                                                       const InfoRequest& request);
// The yt-dlp request of one page attempt.
ytdlp::Request PageRequest(const core::Context& ctx, const MediaDeps& deps,
                           const std::vector<std::string>& runtimes, const NetParams& params,
                           const Step& step);
core::StringMap WithoutCookie(const core::StringMap* headers);
// The host of the address without its port, letters unchanged; empty when it does not parse.
std::string HostOf(std::string_view address);

// POST /api/v1/media/info.
void HandleInfo(Service& svc, apiutil::ResponseWriter& w, apiutil::Request& r);
// The error answer of the information route: the API error body plus "reason" and
// "details.attempts".
void WriteInfoError(apiutil::ResponseWriter& w, const core::Error& err);
void RegisterInfoRoute(apiutil::Router& router, const std::shared_ptr<Service>& svc);

}  // namespace dovrik::media
