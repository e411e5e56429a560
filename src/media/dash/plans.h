// DASH plans for the native engine: the content kind of adaptation sets, the downloadable
// (unprotected) representations of the first period, the choice of a video and an audio
// representation for a selection, the tracks that follow them through every period, WebVTT
// subtitles, and the native Plan built from them. Download runs that plan with the segment engine.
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
#include "media/dash/mpd.h"
#include "media/dash/segments.h"
#include "media/fetch/client.h"
#include "media/native/engine.h"
#include "media/native/plan.h"

namespace dovrik::media::dash {

// "video", "audio", "text" or "other": the content type first, then the mime type and codecs.
std::string Kind(const AdaptationSet& as);
// "webm", "m4a" (audio), "vtt" (text) or "mp4".
std::string ExtOf(std::string_view mime, std::string_view kind);
// Frames per second of "25" or "30000/1001" (rounded to three decimals); 0 when unknown.
double FrameRate(std::string_view text);
// The first non-blank title of the manifest, else one made from url.
std::string Title(const Manifest& m, std::string_view url);

struct Candidate {
  const AdaptationSet* as = nullptr;
  const Representation* rep = nullptr;
  int64_t height = 0;
  std::string codecs;
};

struct Candidates {
  std::vector<Candidate> list;
  bool drm = false;  // a representation of the kind was left out as protected
};

Candidates CandidatesOf(const Period& p, std::string_view kind);
std::optional<Candidate> PickVideo(const std::vector<Candidate>& c, const native::Selection& sel);
std::optional<Candidate> PickAudio(const std::vector<Candidate>& c, const native::Selection& sel);

// The chosen representation's track over every period of the manifest.
[[nodiscard]] core::Result<native::Track> TrackOf(const core::Context& ctx,
                                                  const fetch::Client& client, const Manifest& m,
                                                  std::string id, std::string_view type,
                                                  const Candidate& c);

// The plan of url for a selection; title empty: the manifest's.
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

}  // namespace dovrik::media::dash
