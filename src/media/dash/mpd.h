// The reader of MPEG-DASH manifests: the XML of a media presentation description becomes an MPD
// record of periods, adaptation sets, representations and their addressing elements, read
// strictly (well-formed UTF-8, no document type, predefined entities only, integer attributes
// that must parse). Element and attribute names are matched exactly, in any namespace; what is
// not listed is ignored. Also the ISO 8601 durations of the manifest and the period bounds.
//
// Pure functions over plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace dovrik::media::dash {

struct Descriptor {
  std::string scheme_id_uri;
  std::string value;
};

struct URLType {
  std::string source_url;
  std::string range;
};

struct S {
  std::optional<int64_t> t;
  int64_t d = 0;
  int64_t r = 0;
};

struct SegmentTimeline {
  std::vector<S> s;
};

struct SegmentTemplate {
  std::string media;
  std::string initialization;
  std::optional<int64_t> start_number;
  std::optional<int64_t> timescale;
  std::optional<int64_t> duration;
  std::optional<int64_t> presentation_time_offset;
  std::optional<SegmentTimeline> timeline;
};

struct SegmentURL {
  std::string media;
  std::string media_range;
};

struct SegmentList {
  std::optional<int64_t> timescale;
  std::optional<int64_t> duration;
  std::optional<int64_t> start_number;
  std::optional<URLType> initialization;
  std::vector<SegmentURL> segment_urls;
  std::optional<SegmentTimeline> timeline;
};

struct SegmentBase {
  std::string index_range;
  std::optional<URLType> initialization;
};

struct Representation {
  std::string id;
  int64_t bandwidth = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string codecs;
  std::string mime_type;
  std::string frame_rate;
  std::string audio_sampling_rate;
  std::vector<std::string> base_urls;
  std::vector<Descriptor> content_protection;
  std::optional<SegmentTemplate> segment_template;
  std::optional<SegmentList> segment_list;
  std::optional<SegmentBase> segment_base;
};

struct AdaptationSet {
  std::string id;
  std::string content_type;
  std::string mime_type;
  std::string lang;
  std::string codecs;
  int64_t width = 0;
  int64_t height = 0;
  std::string frame_rate;
  std::string label;
  std::vector<std::string> base_urls;
  std::vector<Descriptor> content_protection;
  std::vector<Descriptor> roles;
  std::optional<SegmentTemplate> segment_template;
  std::optional<SegmentList> segment_list;
  std::optional<SegmentBase> segment_base;
  std::vector<Representation> representations;
};

struct Period {
  std::string id;
  std::string start;
  std::string duration;
  std::vector<std::string> base_urls;
  std::optional<SegmentTemplate> segment_template;
  std::optional<SegmentList> segment_list;
  std::optional<SegmentBase> segment_base;
  std::vector<AdaptationSet> adaptation_sets;
};

struct MPD {
  std::string type;
  std::string media_presentation_duration;
  std::vector<std::string> base_urls;
  std::vector<std::string> titles;
  std::vector<Period> periods;

  // type is "dynamic" in any case: a live presentation.
  bool Dynamic() const;
  // The presentation length in seconds: mediaPresentationDuration, else the sum of the periods'
  // known durations.
  double Duration() const;
  // The start and duration (0: unknown) of period i, in seconds.
  std::pair<double, double> PeriodBounds(size_t i) const;
};

// Errors: unsupported "invalid DASH manifest: <detail>" (operation probe).
[[nodiscard]] core::Result<MPD> Parse(std::string_view data);

// An ISO 8601 duration (P[nY][nM][nW][nD][T[nH][nM][nS]]) in seconds, a year being 365 days and a
// month 30; nothing for a malformed, signed, negative or infinite one and for "", "P" and "PT".
std::optional<double> ParseDuration(std::string_view text);

}  // namespace dovrik::media::dash
