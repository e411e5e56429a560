// What passes between the stream planners (HLS, DASH, direct files) and the segment engine: a Plan
// of tracks made of segments, possibly encrypted with AES-128 keys; the Selection the media service
// asks the planners for; the codec functions and the choice rules with which planners match a
// selection; their refusals; and the plan's signature, which ties a saved resume state to exactly
// one plan.
//
// Plain values and pure functions, safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/errors.h"
#include "media/fetch/client.h"

namespace dovrik::media::native {

// "video" (its sound is another track), "audio", "muxed" (picture with sound) or "subtitle".
using TrackType = std::string;
inline constexpr std::string_view kVideo = "video";
inline constexpr std::string_view kAudio = "audio";
inline constexpr std::string_view kMuxed = "muxed";
inline constexpr std::string_view kSubtitle = "subtitle";

// Where the 16-byte key of an encrypted segment is fetched from, and the segment's IV.
struct Key {
  std::string url;
  std::string iv;  // 16 bytes
};

struct Segment {
  std::string url;  // absolute
  std::optional<fetch::Range> range;
  std::optional<Key> key;
};

struct Track {
  // Unique among the plan's tracks and subtitles; names the segment folder, the joined file and
  // the resume entry, so it must be usable as a file name.
  std::string id;
  TrackType type;
  std::string container;  // extension of the joined file, without dot; "vtt" for subtitles
  std::string lang;
  std::string name;
  // The stable identity of what the planner chose for this track (a variant's or representation's
  // attributes such as bandwidth, resolution, codecs, group and name; no access tokens), taken into
  // the signature as it is: two selections whose segment paths differ only in their queries still
  // sign differently.
  std::string source;
  std::optional<Segment> init;
  std::vector<Segment> segments;
};

struct Plan {
  std::string engine;  // "hls", "dash" or "direct"
  std::string title;
  std::vector<Track> tracks;     // video, muxed or audio tracks
  std::vector<Track> subtitles;  // type "subtitle"
  std::string format;            // what was chosen, for the task metadata
  double duration = 0;           // seconds; informational
};

// What the media service asks the planners for; every member may be empty.
struct Selection {
  std::string format_id;  // format identifiers joined by "+"
  int max_height = 0;     // 0: no limit
  std::string video_codec;
  std::string audio_codec;
  std::string audio_language;
  bool audio_only = false;
  std::vector<std::string> subtitles;  // languages; "all" (any case) for every subtitle

  // format_id split at "+", pieces trimmed, empty ones dropped.
  std::vector<std::string> FormatIDs() const;
  // Whether a subtitle of this language tag is wanted.
  bool WantsSubtitle(std::string_view lang) const;
};

// Whether a comma-separated codec list satisfies a requested codec family (an empty request is
// satisfied by anything; an empty list satisfies no request).
bool CodecMatches(std::string_view wanted, std::string_view codecs);

// The first video and the first audio codec of a codec list, as written; subtitle codecs are
// skipped.
std::pair<std::string, std::string> SplitCodecs(std::string_view codecs);

// The candidates under a height limit (0: none): those of unknown height or no taller, else the
// shortest alone. The order is kept.
template <class T, class HeightOf>
std::vector<T> FitHeight(std::vector<T> c, int max_height, HeightOf height_of) {
  if (max_height <= 0 || c.empty()) return c;
  std::vector<T> fit;
  for (const auto& x : c) {
    const auto h = height_of(x);
    if (h == 0 || h <= max_height) fit.push_back(x);
  }
  if (fit.empty()) {
    std::stable_sort(c.begin(), c.end(),
                     [&](const T& a, const T& b) { return height_of(a) < height_of(b); });
    fit = {c.front()};
  }
  return fit;
}

// The candidates whose codecs satisfy wanted (CodecMatches), or all of them when none does.
template <class T, class CodecsOf>
std::vector<T> KeepCodec(std::vector<T> c, std::string_view wanted, CodecsOf codecs_of) {
  std::vector<T> kept;
  for (const auto& x : c) {
    if (CodecMatches(wanted, codecs_of(x))) kept.push_back(x);
  }
  return kept.empty() ? c : kept;
}

// Tallest first, then the highest bandwidth; stable.
template <class T, class HeightOf, class BandwidthOf>
void SortTallest(std::vector<T>& c, HeightOf height_of, BandwidthOf bandwidth_of) {
  std::stable_sort(c.begin(), c.end(), [&](const T& a, const T& b) {
    if (height_of(a) != height_of(b)) return height_of(a) > height_of(b);
    return bandwidth_of(a) > bandwidth_of(b);
  });
}

// The id of the subtitle track of a language: "sub-<primary subtag, "und" without one>-<index>".
std::string SubtitleID(std::string_view lang, int64_t index);

// A planner's refusal of a source: kind, operation "probe", not retryable.
core::Error RefusalError(core::ErrorKind kind, std::string message);
// drm_protected "protected content (DRM) cannot be downloaded".
core::Error DRMRefusalError();

// 32 lower-case hex digits of SHA-256 over the engine and every track's identity, type, container,
// source and segment addresses (queries and fragments dropped) with their ranges.
std::string Signature(const Plan& plan);

// The parts of a format description joined with single spaces.
std::string JoinWords(const std::vector<std::string>& words);

// seconds × bits_per_second ÷ 8 in bytes, 0 unless both are positive, kept inside 64 bits (both
// come from outside text).
int64_t RateSize(double seconds, int64_t bits_per_second);

inline constexpr int64_t kPiece = 8 << 20;

// A single file of size bytes (-1: unknown) as segments: 8 MiB ranges of a ranged file above
// 8 MiB; else one segment, ranged over exactly a known size so that a short answer is refused
// rather than taken whole.
std::vector<Segment> Pieces(std::string_view url, int64_t size, bool ranged);

// url without its query and fragment; unchanged when it does not parse.
std::string StripQuery(std::string_view url);

}  // namespace dovrik::media::native
