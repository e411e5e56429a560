// The streams the browser saw on a page (HLS playlists, DASH manifests, plain media files), sent
// with a media information request: their validation, the guess of each one's kind from its
// declared type, MIME type, address or first bytes, the native description of one address, and
// the walk that probes them one by one as attempts of the ladder, picks the one whose length
// matches the video that plays and pairs separate picture and sound files of one video.
//
// Stateless; a walk runs on its caller's thread, one stream after another.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/media_info.h"
#include "media/fetch/client.h"
#include "media/internal/ladder.h"
#include "media/internal/params.h"

namespace dovrik::media {

inline constexpr size_t kMaxStreams = 12;
inline constexpr size_t kMaxStreamURL = 8192;
inline constexpr size_t kMaxStreamMIME = 1024;
inline constexpr size_t kMaxStreamReferer = 8192;
inline constexpr size_t kMaxStreamCookies = 16384;
inline constexpr int64_t kSniffBytes = 4096;
// Lengths this close count as the page's video, and parts this close as one video.
inline constexpr double kSameLength = 0.5;

// The validated list: URLs trimmed, bad referers emptied, negative sizes 0, repeats dropped. A
// refusal is a validation error of the field "streams" (stream numbers count from 0).
[[nodiscard]] core::Result<std::vector<core::MediaStream>> CleanStreams(
    std::vector<core::MediaStream> streams);

// hls, dash, file or empty (undecided) from the declared type, the address and the MIME type.
std::string StreamKind(const core::MediaStream& stream);

// hls, dash, file or empty from the first 4 KiB of the address; fetch errors are returned.
[[nodiscard]] core::Result<std::string> SniffKind(const core::Context& ctx,
                                                  const fetch::Client& client,
                                                  std::string_view url);

struct StreamCandidate {
  core::MediaStream stream;
  std::string kind;
};
std::vector<StreamCandidate> StreamCandidates(const std::vector<core::MediaStream>& streams);

// The native description of the address (an empty kind is sniffed first); every format's URL is
// the address. unsupported when the address is neither a manifest nor a media file.
[[nodiscard]] core::Result<core::MediaInfo> NativeInfo(const core::Context& ctx,
                                                       const fetch::Client& client,
                                                       std::string_view url,
                                                       std::string_view kind);

// A fetch client for one stream: unlimited, origin the stream, no task headers, no login; the
// stream's own cookies only with with_cookies.
[[nodiscard]] core::Result<std::shared_ptr<fetch::Client>> StreamClient(
    const MediaDeps& deps, std::string_view user_agent, bool with_cookies, const NetParams& params,
    const core::MediaStream& stream);

// A described stream, or a group of them after pairing.
struct StreamPart {
  core::MediaInfo info;
  Step step;
  bool unclear = false;  // picture and sound cannot be paired with certainty
};
// Groups parts of one length and pairs each group's pictures with its sound.
std::vector<StreamPart> AssembleParts(std::vector<StreamPart> parts);

// The value rounded to one decimal, shortest form, and " s": 59.94 is "59.9 s", 60 is "60 s".
std::string Seconds(double value);
// unsupported (probe): the stream is another video of the page than the one that plays.
core::Error ErrOtherMedia(double stream_duration, double page_duration);

// What a walk needs of the information request.
struct StreamsRequest {
  std::vector<core::MediaStream> streams;  // cleaned
  double hint_duration = 0;                // seconds; 0: unstated
  std::string user_agent;                  // the request's own; empty: that of params
};

// Probes the streams through the ladder and returns the chosen description, with its step in
// *found_step; none when no stream fits (the ladder holds the attempts).
std::optional<core::MediaInfo> TryStreams(const core::Context& ctx, Ladder& ladder,
                                          const MediaDeps& deps, const NetParams& params,
                                          const StreamsRequest& request, Step* found_step);

}  // namespace dovrik::media
