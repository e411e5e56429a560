// HLS plans for the native engine: playlists loaded through the fetch client, the refusals the
// engine needs (DRM, live streams, keys outside HTTP, changing initialization sections), the choice
// of a variant, an audio rendition and subtitles for a selection, and the native Plan built from
// them. Download runs that plan with the segment engine.
//
// Stateless; every function may run concurrently with the same client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "media/fetch/client.h"
#include "media/hls/playlist.h"
#include "media/native/engine.h"
#include "media/native/plan.h"

namespace dovrik::media::hls {

// The playlist at url (32 MiB at most), parsed against the URL that answered.
[[nodiscard]] core::Result<Playlist> Load(const core::Context& ctx, const fetch::Client& client,
                                          std::string_view url);

// drm_protected for a protected key; an ended (or VOD) playlist must have segments; anything else
// is live and refused.
[[nodiscard]] core::Result<void> CheckMedia(const MediaPlaylist& media);

// A title from the URL's path: the last name without extension, climbing past names such as
// "master" or "index" (kept with their extension then), the host name last; "media" for a URL that
// does not parse.
std::string TitleFromURL(std::string_view url);

// The variant for a selection: one named by format id ("v<index>"), else by height limit, codec and
// audio-only preference, the tallest and richest first.
std::optional<Variant> PickVariant(const std::vector<Variant>& variants,
                                   const native::Selection& sel);
// The audio rendition of group (every audio rendition when group is empty) for a selection.
std::optional<Rendition> PickAudio(const std::vector<Rendition>& renditions, std::string_view group,
                                   const native::Selection& sel);

// The joined file's extension for a media playlist's segments.
std::string ContainerOf(const MediaPlaylist& media);

// A native track of the playlist's segments (gaps skipped); refuses DRM, keys outside HTTP(S) and
// changing initialization sections.
[[nodiscard]] core::Result<native::Track> BuildTrack(std::string id, std::string_view type,
                                                     const MediaPlaylist& media, std::string lang,
                                                     std::string name);

// The plan of url for a selection; title empty: TitleFromURL.
[[nodiscard]] core::Result<native::Plan> BuildPlan(const core::Context& ctx,
                                                   const fetch::Client& client,
                                                   std::string_view url, std::string_view title,
                                                   const native::Selection& sel);

// Reports "connecting", builds the plan with the env's client and runs it.
[[nodiscard]] core::Result<core::JobResult> Download(const core::Context& ctx,
                                                     const native::Env& env, const core::Job& job,
                                                     std::string_view url, std::string_view title,
                                                     const native::Selection& sel,
                                                     native::Options options);

}  // namespace dovrik::media::hls
