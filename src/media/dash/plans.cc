// DASH content kinds, candidates, choices, tracks and plans.
#include "media/dash/plans.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "media/hls/plans.h"
#include "media/internal/names/names.h"

namespace dovrik::media::dash {

namespace {

using core::ErrorKind;

using native::DRMRefusalError;
using native::RefusalError;

// The first of the texts that is not blank, trimmed.
std::string FirstOf(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (auto s = core::TrimSpace(t); !s.empty()) return std::string(s);
  }
  return {};
}

bool Protected(const AdaptationSet& as, const Representation& r) {
  return !as.content_protection.empty() || !r.content_protection.empty();
}

std::string MimeOf(const AdaptationSet& as, const Representation& r) {
  return FirstOf({r.mime_type, as.mime_type});
}

bool Chosen(const Candidate& c, const std::vector<std::string>& ids) {
  return std::find(ids.begin(), ids.end(), c.rep->id) != ids.end();
}

std::vector<Candidate> KeepCodec(std::vector<Candidate> c, std::string_view wanted) {
  return native::KeepCodec(std::move(c), wanted, [](const Candidate& x) { return x.codecs; });
}

int64_t HeightOf(const Candidate& c) { return c.height; }

const Representation* FindIn(const AdaptationSet& as, std::string_view id) {
  for (const auto& r : as.representations) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

bool SameInit(const std::optional<native::Segment>& a, const std::optional<native::Segment>& b) {
  if (!a || !b) return !a && !b;
  return a->url == b->url && a->range == b->range;
}

}  // namespace

std::string Kind(const AdaptationSet& as) {
  const std::string ct = core::AsciiLower(as.content_type);
  std::string mime, codecs;
  if (!as.representations.empty()) {
    const Representation& first = as.representations.front();
    mime = core::AsciiLower(FirstOf({as.mime_type, first.mime_type}));
    codecs = core::AsciiLower(FirstOf({as.codecs, first.codecs}));
  } else {
    mime = core::AsciiLower(as.mime_type);
    codecs = core::AsciiLower(as.codecs);
  }
  if (ct == "video" || mime.starts_with("video/")) return "video";
  if (ct == "audio" || mime.starts_with("audio/")) return "audio";
  if (ct == "text" || mime.starts_with("text/") || mime.find("ttml") != std::string::npos ||
      codecs.starts_with("wvtt") || codecs.starts_with("stpp")) {
    return "text";
  }
  return "other";
}

std::string ExtOf(std::string_view mime, std::string_view kind) {
  if (core::AsciiLower(mime).find("webm") != std::string::npos) return "webm";
  if (kind == "audio") return "m4a";
  if (kind == "text") return "vtt";
  return "mp4";
}

double FrameRate(std::string_view text) {
  auto number = [](std::string_view s) -> std::optional<double> {
    s = core::TrimSpace(s);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Not a rate: "nan", "inf" and what overflows.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) {
      return std::nullopt;
    }
    return v;
  };
  const size_t slash = text.find('/');
  auto num = number(text.substr(0, slash));
  if (!num) return 0;
  if (slash == std::string_view::npos) return *num;
  auto den = number(text.substr(slash + 1));
  if (!den || *den == 0) return 0;
  const double rate = std::round(*num / *den * 1000) / 1000;
  return std::isfinite(rate) ? rate : 0;
}

std::string Title(const Manifest& m, std::string_view url) {
  for (const auto& t : m.mpd.titles) {
    if (auto s = core::TrimSpace(t); !s.empty()) return std::string(s);
  }
  return hls::TitleFromURL(url);
}

Candidates CandidatesOf(const Period& p, std::string_view kind) {
  Candidates out;
  for (const auto& as : p.adaptation_sets) {
    if (Kind(as) != kind) continue;
    for (const auto& r : as.representations) {
      if (Protected(as, r)) {
        out.drm = true;
        continue;
      }
      out.list.push_back(Candidate{.as = &as,
                                   .rep = &r,
                                   .height = r.height != 0 ? r.height : as.height,
                                   .codecs = FirstOf({r.codecs, as.codecs})});
    }
  }
  return out;
}

std::optional<Candidate> PickVideo(const std::vector<Candidate>& c, const native::Selection& sel) {
  const auto ids = sel.FormatIDs();
  for (const auto& x : c) {
    if (Chosen(x, ids)) return x;
  }
  if (c.empty()) return std::nullopt;
  std::vector<Candidate> list =
      KeepCodec(native::FitHeight(c, sel.max_height, HeightOf), sel.video_codec);
  native::SortTallest(list, HeightOf, [](const Candidate& x) { return x.rep->bandwidth; });
  return list.front();
}

std::optional<Candidate> PickAudio(const std::vector<Candidate>& c, const native::Selection& sel) {
  const auto ids = sel.FormatIDs();
  for (const auto& x : c) {
    if (Chosen(x, ids)) return x;
  }
  if (c.empty()) return std::nullopt;
  std::vector<Candidate> list;
  if (!sel.audio_language.empty()) {
    for (const auto& x : c) {
      if (names::LangMatches(sel.audio_language, x.as->lang)) list.push_back(x);
    }
    if (list.empty()) list = c;
  } else {
    for (const auto& x : c) {
      if (std::any_of(x.as->roles.begin(), x.as->roles.end(),
                      [](const Descriptor& d) { return core::EqualFoldAscii(d.value, "main"); })) {
        list.push_back(x);
      }
    }
    if (list.empty()) {
      for (const auto& x : c) {
        if (x.as == c.front().as) list.push_back(x);
      }
    }
  }
  list = KeepCodec(std::move(list), sel.audio_codec);
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
    return a.rep->bandwidth > b.rep->bandwidth;
  });
  return list.front();
}

core::Result<native::Track> TrackOf(const core::Context& ctx, const fetch::Client& client,
                                    const Manifest& m, std::string id, std::string_view type,
                                    const Candidate& c) {
  const std::string kind = Kind(*c.as);
  native::Track t{
      .id = std::move(id),
      .type = std::string(type),
      .container = type == native::kSubtitle ? "vtt" : ExtOf(MimeOf(*c.as, *c.rep), kind),
      .lang = c.as->lang,
      .name = c.as->label};
  // What was chosen, for the resume signature: another choice must not resume this one's files.
  t.source = fmt::format("representation id={} bw={} {}x{} codecs={} mime={} set={} lang={}",
                         c.rep->id, c.rep->bandwidth, c.rep->width, c.height, c.codecs,
                         MimeOf(*c.as, *c.rep), c.as->id, c.as->lang);
  for (size_t j = 0; j < m.mpd.periods.size(); ++j) {
    const AdaptationSet* as = c.as;
    const Representation* rep = c.rep;
    if (j > 0) {
      as = nullptr;
      rep = nullptr;
      for (const auto& s : m.mpd.periods[j].adaptation_sets) {
        if (Kind(s) != kind) continue;
        if (const Representation* r = FindIn(s, c.rep->id)) {
          as = &s;
          rep = r;
          break;
        }
      }
      if (rep == nullptr) {
        return core::Fail(RefusalError(ErrorKind::kUnsupported,
                                       "multi-period DASH manifests whose representations change "
                                       "between periods are not supported"));
      }
      if (Protected(*as, *rep)) return core::Fail(DRMRefusalError());
    }
    auto addressed = TrackSegments(m, j, *as, *rep);
    if (!addressed) return core::Fail(addressed.error());
    if (addressed->whole && type != native::kSubtitle) {
      auto pieces = Chunk(ctx, client, addressed->segments.front().url);
      if (!pieces) return core::Fail(pieces.error());
      addressed->segments = std::move(*pieces);
    }
    if (j == 0) {
      t.init = addressed->init;
    } else if (!SameInit(t.init, addressed->init)) {
      return core::Fail(RefusalError(ErrorKind::kUnsupported,
                                     "multi-period DASH manifests with different initialization "
                                     "segments are not supported"));
    }
    t.segments.insert(t.segments.end(), std::make_move_iterator(addressed->segments.begin()),
                      std::make_move_iterator(addressed->segments.end()));
  }
  if (t.segments.empty()) {
    return core::Fail(RefusalError(ErrorKind::kUnsupported,
                                   "invalid DASH manifest: representation without segments"));
  }
  return t;
}

core::Result<native::Plan> BuildPlan(const core::Context& ctx, const fetch::Client& client,
                                     std::string_view url, std::string_view title,
                                     const native::Selection& sel) {
  auto m = Load(ctx, client, url);
  if (!m) return core::Fail(m.error());
  if (m->mpd.Dynamic()) {
    return core::Fail(
        RefusalError(ErrorKind::kUnsupported,
                     "live DASH streams (dynamic MPD) are not supported by the native "
                     "engine"));
  }
  native::Plan plan{.engine = "dash",
                    .title = title.empty() ? Title(*m, url) : std::string(title),
                    .duration = m->mpd.Duration()};
  const Period& first = m->mpd.periods.front();
  const Candidates video = CandidatesOf(first, "video");
  const Candidates audio = CandidatesOf(first, "audio");
  if (video.list.empty() && audio.list.empty()) {
    if (!video.drm && !audio.drm) {
      return core::Fail(RefusalError(ErrorKind::kUnsupported,
                                     "the DASH manifest has no audio or video representation"));
    }
    return core::Fail(DRMRefusalError());
  }
  if ((video.drm && video.list.empty() && !sel.audio_only) ||
      (audio.drm && audio.list.empty())) {
    return core::Fail(DRMRefusalError());
  }
  std::vector<std::string> words;
  const auto a = PickAudio(audio.list, sel);
  if (!sel.audio_only || !a) {
    if (const auto v = PickVideo(video.list, sel)) {
      auto t = TrackOf(ctx, client, *m, "video", a ? native::kVideo : native::kMuxed, *v);
      if (!t) return core::Fail(t.error());
      plan.tracks.push_back(std::move(*t));
      if (v->height > 0) words.push_back(fmt::format("{}p", v->height));
      if (!v->codecs.empty()) words.push_back(v->codecs);
    }
  }
  if (a) {
    auto t = TrackOf(ctx, client, *m, "audio", native::kAudio, *a);
    if (!t) return core::Fail(t.error());
    plan.tracks.push_back(std::move(*t));
    words.push_back("audio " + FirstOf({a->as->lang, a->codecs}));
  }
  if (!sel.subtitles.empty()) {
    std::set<std::string> done;
    for (size_t i = 0; i < first.adaptation_sets.size(); ++i) {
      const AdaptationSet& as = first.adaptation_sets[i];
      if (Kind(as) != "text" || as.representations.empty() || !sel.WantsSubtitle(as.lang) ||
          done.contains(as.lang)) {
        continue;
      }
      const Representation& rep = as.representations.front();
      if (core::AsciiLower(MimeOf(as, rep)).find("vtt") == std::string::npos) continue;
      auto t = TrackOf(
          ctx, client, *m, native::SubtitleID(as.lang, static_cast<int64_t>(i)), native::kSubtitle,
          Candidate{
              .as = &as, .rep = &rep, .height = 0, .codecs = FirstOf({rep.codecs, as.codecs})});
      if (!t) return core::Fail(t.error());
      done.insert(as.lang);
      plan.subtitles.push_back(std::move(*t));
    }
  }
  plan.format = native::JoinWords(words);
  return plan;
}

core::Result<core::JobResult> Download(const core::Context& ctx, const native::Env& env,
                                       const core::Job& job, std::string_view url,
                                       std::string_view title, const native::Selection& sel,
                                       native::Options options) {
  return native::PlanAndRun(ctx, env, job, sel, std::move(options),
                            [&](const fetch::Client& c) { return BuildPlan(ctx, c, url, title, sel); });
}

}  // namespace dovrik::media::dash
