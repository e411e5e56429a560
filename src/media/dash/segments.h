// DASH segment addressing: a loaded manifest's base URLs, byte ranges, inherited templates and
// lists, and the native segments of one representation in one period (SegmentTemplate with a
// SegmentTimeline, a fixed duration or one media URL; SegmentList; otherwise the whole file, cut
// in 8 MiB ranges by Chunk when the server allows).
//
// Pure functions over plain values except Load and Chunk, which go through the fetch client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/url.h"
#include "media/dash/mpd.h"
#include "media/fetch/client.h"
#include "media/native/plan.h"

namespace dovrik::media::dash {

inline constexpr int64_t kManifestLimit = 32 << 20;
inline constexpr size_t kMaxSegments = 1'000'000;

struct Manifest {
  MPD mpd;
  core::URL url;  // where the manifest was finally read from: the base of every reference
};

// The manifest at url (32 MiB at most); fetch errors unchanged.
[[nodiscard]] core::Result<Manifest> Load(const core::Context& ctx, const fetch::Client& client,
                                          std::string_view url);

[[nodiscard]] core::Result<core::URL> ResolveRef(const core::URL& base, std::string_view ref);

// The base URL of a representation: the manifest's URL and, level by level (MPD, period, set,
// representation), the first non-blank BaseURL resolved against it.
[[nodiscard]] core::Result<core::URL> BaseFor(const Manifest& m, const Period& p,
                                              const AdaptationSet& as, const Representation& r);

// "a-b", inclusive positions, as {a, b - a + 1}.
[[nodiscard]] core::Result<fetch::Range> ParseRange(std::string_view text);

[[nodiscard]] core::Result<native::Segment> URLSegment(const core::URL& base, std::string_view ref,
                                                       std::string_view range);

// inner's set fields over a copy of outer; either alone when the other is absent.
std::optional<SegmentTemplate> MergeTemplate(const std::optional<SegmentTemplate>& outer,
                                             const std::optional<SegmentTemplate>& inner);
std::optional<SegmentList> MergeList(const std::optional<SegmentList>& outer,
                                     const std::optional<SegmentList>& inner);

struct Addressed {
  std::optional<native::Segment> init;
  std::vector<native::Segment> segments;
  bool whole = false;  // one single file, for Chunk
};

[[nodiscard]] core::Result<Addressed> TrackSegments(const Manifest& m, size_t period,
                                                    const AdaptationSet& as,
                                                    const Representation& r);

// The segments of an effective template whose media is set; at most a million.
[[nodiscard]] core::Result<Addressed> TemplateSegments(const core::URL& base,
                                                       const SegmentTemplate& t,
                                                       const Representation& r,
                                                       double period_duration);

// The identifiers of a template ($RepresentationID$, $Number$, $SubNumber$, $Bandwidth$, $Time$,
// with a %0Nd/x/X/o format where numeric) replaced, "$$" made "$", anything else kept.
std::string Expand(std::string_view tmpl, std::string_view rep_id, int64_t bandwidth,
                   int64_t number, int64_t time);

// A single file as segments: 8 MiB ranges of a ranged file above 8 MiB; else one segment, ranged
// over exactly the announced size when one is known, so that a short answer is not taken whole.
[[nodiscard]] core::Result<std::vector<native::Segment>> Chunk(const core::Context& ctx,
                                                               const fetch::Client& client,
                                                               std::string_view url);

}  // namespace dovrik::media::dash
