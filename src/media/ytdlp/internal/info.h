// The document yt-dlp prints in its JSON mode, read into the shared media description: page and
// entry records, formats (storyboards and page archives left out), subtitles in a fixed order of
// preference, playlist entries, and the test whether a playlist is really one video. Keys not read
// are ignored; numbers that are absent, null, NaN, infinite or too large count as 0. Pure
// functions, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "media/ytdlp/runner.h"

namespace dovrik::media::ytdlp {

// The first JSON value of bytes (what follows it is ignored). Errors: unsupported "yt-dlp returned
// no media information" for empty output or "null"; internal "cannot parse yt-dlp output".
[[nodiscard]] core::Result<nlohmann::json> DecodeInfo(std::string_view bytes);

// The page as media information: a playlist's entries, or a single video's formats with the
// formats delivered as HLS playlists.
Inspection InfoOf(const nlohmann::json& page);

// Whether every entry of the page is the same video as the first (false without entries).
bool OneVideo(const nlohmann::json& page);

// The page's single video described from its first entry, when OneVideo holds and that entry has
// at least one usable format.
std::optional<Inspection> SingleEntry(const nlohmann::json& page);

}  // namespace dovrik::media::ytdlp
