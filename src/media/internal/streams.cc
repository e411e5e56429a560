/*
 * Turns the stream addresses seen on a page into one media description. CleanStreams validates the
 * list; TryStreams then takes the streams in order, guesses each kind and probes it as an attempt
 * of the ladder with a client built for that stream. Whole descriptions go straight to a Chooser,
 * while files with only picture or only sound are held back until the list is through.
 * AssembleParts then pairs the held files, and the same Chooser weighs them against what it kept
 * from the first pass. The ladder can end the walk early, and it also receives the failures.
 */
#include "media/internal/streams.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "core/url.h"
#include "media/dash/info.h"
#include "media/direct/probe.h"
#include "media/direct/sniff.h"
#include "media/hls/info.h"

namespace dovrik::media {
namespace {

bool HasControl(std::string_view s) {
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool AbsoluteHTTP(std::string_view raw) {
  auto u = core::ParseURL(raw);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->Hostname().empty();
}

// Part of one video: a direct file with picture but no sound, or sound but no picture.
bool IsPart(const core::MediaInfo& info) {
  // The size check also guards AssembleParts, which reads formats[0] of its parts unchecked. A
  // file with both picture and sound, or with neither flag set, counts as a whole entry.
  return info.extractor == "direct" && info.formats.size() == 1 &&
         info.formats[0].has_video != info.formats[0].has_audio;
}

// Tracks the choice among whole entries: an immediate pick, the best match, the no-length
// fallback.
struct Chooser {
  double hint = 0;
  // Holds either the immediate pick or the nearest entry so far; Offer's return value tells which.
  std::optional<StreamPart> best;
  std::optional<StreamPart> no_length;
  // Compared only once best is set, so the initial 0 never blocks the first entry.
  double best_gap = 0;

  // True when entry is chosen at once (then held in best).
  bool Offer(StreamPart entry) {
    // Without a length to compare with, the first entry offered wins.
    if (hint <= 0) {
      best = std::move(entry);
      return true;
    }
    // A live entry counts as having no length, whatever duration it carries. Only the first such
    // entry is kept.
    const double d = entry.info.is_live ? 0 : entry.info.duration;
    if (d == 0) {
      if (!no_length) no_length = std::move(entry);
      return false;
    }
    const double gap = std::abs(d - hint);
    // With a hint of 120, an entry of 119.7 has a gap of 0.3 and ends the search.
    if (gap <= kSameLength) {
      best = std::move(entry);
      return true;
    }
    // The strict comparison keeps the earlier entry on a tie: with a hint of 120, 119 followed by
    // 121 leaves 119 in place.
    if (!best || gap < best_gap) {
      best = std::move(entry);
      best_gap = gap;
    }
    return false;
  }
};

}  // namespace

core::Result<std::vector<core::MediaStream>> CleanStreams(std::vector<core::MediaStream> streams) {
  // Counted before repeats are dropped, so 13 copies of one URL are refused. Any refusal fails the
  // whole list; no partial list is returned.
  if (streams.size() > kMaxStreams)
    return core::Fail(core::InvalidError("streams", "at most {} streams", kMaxStreams));
  std::vector<core::MediaStream> out;
  for (size_t i = 0; i < streams.size(); ++i) {
    core::MediaStream s = std::move(streams[i]);
    // Trimmed first, so that the length limit, the search for repeats and the stored value all see
    // the same text.
    s.url = std::string(core::TrimSpace(s.url));
    if (s.url.size() > kMaxStreamURL || !AbsoluteHTTP(s.url)) {
      return core::Fail(core::InvalidError(
          "streams", "stream {} is not an absolute http or https URL of at most {} characters", i,
          kMaxStreamURL));
    }
    // The comparison is exact: "HLS" is refused, not lowered.
    if (!s.type.empty() && s.type != "hls" && s.type != "dash" && s.type != "audio" &&
        s.type != "video") {
      return core::Fail(core::InvalidError(
          "streams", "stream {} has an unknown type (hls, dash, video, audio)", i));
    }
    // Referer and cookies become request settings in StreamClient; a line break inside a header
    // value could begin another header.
    if (HasControl(s.mime) || HasControl(s.referer) || HasControl(s.cookies)) {
      return core::Fail(core::InvalidError("streams", "stream {} holds control characters", i));
    }
    if (s.mime.size() > kMaxStreamMIME || s.referer.size() > kMaxStreamReferer ||
        s.cookies.size() > kMaxStreamCookies) {
      return core::Fail(core::InvalidError("streams", "stream {} is too long", i));
    }
    // Runs after the checks above: an overlong referer refuses the list, while a short one that is
    // no http address is merely dropped.
    if (!s.referer.empty() && !AbsoluteHTTP(s.referer)) s.referer.clear();
    if (s.size < 0) s.size = 0;
    // Looks only at entries already kept, so the first of two equal URLs stays with its own type,
    // referer and cookies. A repeat has passed the checks by now, so a bad one still refuses the
    // list.
    const bool repeat =
        std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.url == s.url; });
    if (!repeat) out.push_back(std::move(s));
  }
  return out;
}

// The order sets the precedence: a declared type beats the address, and the address beats the MIME
// type. "x.m3u8" declared as audio is a file, and "x.mpd" sent as video/mp4 is dash. An empty
// result makes NativeInfo look at the bytes.
std::string StreamKind(const core::MediaStream& stream) {
  if (stream.type == "hls" || stream.type == "dash") return stream.type;
  if (stream.type == "audio" || stream.type == "video") return "file";
  if (std::string kind = ManifestKind(stream.url); !kind.empty()) return kind;
  const std::string mime = core::AsciiLower(stream.mime);
  if (mime.find("mpegurl") != std::string::npos) return "hls";
  if (mime.find("dash+xml") != std::string::npos) return "dash";
  if (mime.starts_with("video/") || mime.starts_with("audio/")) return "file";
  return "";
}

core::Result<std::string> SniffKind(const core::Context& ctx, const fetch::Client& client,
                                    std::string_view url) {
  auto got = client.Fetch(ctx, url, fetch::Range{.offset = 0, .length = kSniffBytes}, kSniffBytes);
  if (!got) return core::Fail(got.error());
  std::string_view body = got->body;
  // The byte order mark has to go before the trim, since white space may follow it.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  body = core::TrimSpace(body);
  if (body.starts_with("#EXTM3U")) return std::string("hls");
  // Searched anywhere in the bytes read, because an XML declaration may come first; the playlist
  // tag must open the text.
  if (body.find("<MPD") != std::string_view::npos) return std::string("dash");
  // Takes the untouched body: file signatures sit at fixed offsets, which the trimming above would
  // shift.
  if (!direct::Sniff(got->body).ext.empty()) return std::string("file");
  return std::string();
}

std::vector<StreamCandidate> StreamCandidates(const std::vector<core::MediaStream>& streams) {
  std::vector<StreamCandidate> out;
  out.reserve(streams.size());
  for (const auto& s : streams) out.push_back({s, StreamKind(s)});
  return out;
}

core::Result<core::MediaInfo> NativeInfo(const core::Context& ctx, const fetch::Client& client,
                                         std::string_view url, std::string_view kind_in) {
  std::string kind(kind_in);
  if (kind.empty()) {
    auto sniffed = SniffKind(ctx, client, url);
    if (!sniffed) return core::Fail(sniffed.error());
    kind = *sniffed;
    if (kind.empty()) {
      return core::Fail(core::NewError(
          core::ErrorKind::kUnsupported, "probe",
          "the address is neither an HLS or DASH manifest nor a media file"));
    }
  }
  // Whatever is neither hls nor dash is described as a direct file, so an unknown kind is not
  // refused here.
  core::Result<core::MediaInfo> info = kind == "hls"    ? hls::Info(ctx, client, url)
                                       : kind == "dash" ? dash::Info(ctx, client, url)
                                                        : direct::Info(ctx, client, url);
  if (!info) return info;
  for (auto& f : info->formats) f.url = std::string(url);
  return info;
}

core::Result<std::shared_ptr<fetch::Client>> StreamClient(const MediaDeps& deps,
                                                          std::string_view user_agent,
                                                          bool with_cookies,
                                                          const NetParams& params,
                                                          const core::MediaStream& stream) {
  NetParams p;
  p.url = stream.url;
  p.referer = stream.referer.empty() ? params.referer : stream.referer;
  p.user_agent = user_agent.empty() ? params.user_agent : std::string(user_agent);
  // Otherwise the cookies stay empty; those of params are not used in either case.
  if (with_cookies) p.cookies = stream.cookies;
  p.proxy = params.proxy;
  return FetchClient(deps, std::make_shared<core::UnlimitedLimiter>(), p);
}

std::vector<StreamPart> AssembleParts(std::vector<StreamPart> parts) {
  std::vector<std::vector<StreamPart>> groups;
  for (auto& p : parts) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& group) {
      // Compared with the group's first member only, so the order of the input matters: 20, 20.5,
      // 19.4 gives {20, 20.5} and {19.4}, as 19.4 is 0.6 away from 20.
      return std::abs(group.front().info.duration - p.info.duration) <= kSameLength;
    });
    if (g == groups.end()) {
      groups.push_back({std::move(p)});
    } else {
      g->push_back(std::move(p));
    }
  }
  std::vector<StreamPart> out;
  for (auto& group : groups) {
    // These pointers lead into group, which must not grow or shrink while they are in use.
    std::vector<StreamPart*> video;
    std::vector<StreamPart*> sound;
    for (auto& p : group) (p.info.formats[0].has_video ? video : sound).push_back(&p);
    const StreamPart* chosen_sound = nullptr;
    for (const StreamPart* s : sound) {
      // On equal sizes, unknown ones of 0 included, the first sound stays.
      if (!chosen_sound || s->info.formats[0].filesize > chosen_sound->info.formats[0].filesize) {
        chosen_sound = s;
      }
    }
    // A group has at least one part, so without pictures there is a chosen sound; smaller sounds
    // are dropped.
    if (video.empty()) {
      out.push_back(*chosen_sound);
      continue;
    }
    // Tallest first, then largest. The front picture lends the entry its description and step.
    std::stable_sort(video.begin(), video.end(), [](const StreamPart* a, const StreamPart* b) {
      const auto& fa = a->info.formats[0];
      const auto& fb = b->info.formats[0];
      if (fa.height != fb.height) return fa.height > fb.height;
      return fa.filesize > fb.filesize;
    });
    bool same_height = false;
    // Equal heights are neighbours after the sort, so comparing adjacent pairs is enough.
    for (size_t i = 1; i < video.size(); ++i) {
      if (video[i]->info.formats[0].height == video[i - 1]->info.formats[0].height) {
        same_height = true;
      }
    }
    // A single sound is taken to fit every picture. With none or several, pictures of equal height
    // may be different videos, so the entry is only marked.
    if (sound.size() != 1 && same_height) {
      StreamPart entry = *video.front();
      entry.unclear = true;
      out.push_back(std::move(entry));
      continue;
    }
    StreamPart entry{.info = video.front()->info, .step = video.front()->step};
    // The copied description still lists the front picture's format, which the loop adds again as
    // file-1.
    entry.info.formats.clear();
    for (size_t i = 0; i < video.size(); ++i) {
      core::MediaFormat f = video[i]->info.formats[0];
      f.id = fmt::format("file-{}", i + 1);
      if (chosen_sound) {
        const auto& sf = chosen_sound->info.formats[0];
        f.audio_url = sf.url;
        f.has_audio = true;
        f.audio_codec.clear();
        // Summed only when both sizes are known: 200 and 10 give 210, but a picture of unknown
        // size stays 0.
        if (f.filesize > 0 && sf.filesize > 0) f.filesize += sf.filesize;
      }
      entry.info.formats.push_back(std::move(f));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string Seconds(double value) {
  // std::round rounds halves away from zero; fmt's "{}" is the shortest form that reads back.
  const double rounded = std::round(value * 10) / 10;
  return fmt::format("{} s", rounded);
}

core::Error ErrOtherMedia(double stream_duration, double page_duration) {
  return core::NewError(core::ErrorKind::kUnsupported, "probe",
                        "another video of the page: this stream lasts " +
                            Seconds(stream_duration) + ", the video that plays " +
                            Seconds(page_duration));
}

std::optional<core::MediaInfo> TryStreams(const core::Context& ctx, Ladder& ladder,
                                          const MediaDeps& deps, const NetParams& params,
                                          const StreamsRequest& request, Step* found_step) {
  const double h = request.hint_duration;
  Chooser chooser{.hint = h};
  std::vector<StreamPart> parts;
  // An unclear choice ends the walk with a recorded failure; the next best entry is not tried.
  auto finish = [&](StreamPart entry) -> std::optional<core::MediaInfo> {
    if (entry.unclear) {
      ladder.Record(ErrUnpairedTracks(), "", AttemptMessage(ErrUnpairedTracks()), entry.step);
      return std::nullopt;
    }
    if (found_step) *found_step = entry.step;
    return std::move(entry.info);
  };
  for (const auto& cand : StreamCandidates(request.streams)) {
    // Lives outside the attempt, which can return only success or an error. The ladder may run the
    // attempt again with cookies, hence a new client on each run.
    core::MediaInfo result;
    AttemptFunc attempt = [&](const core::Context& actx, const Step& step) -> core::Result<void> {
      auto client = StreamClient(deps, request.user_agent, step.cookies, params, cand.stream);
      if (!client) return core::Fail(client.error());
      auto info = NativeInfo(actx, **client, cand.stream.url, cand.kind);
      if (!info) return core::Fail(info.error());
      // Comes before the length check, so protected content is reported as such even when its
      // length is wrong.
      if (info->drm) {
        return core::Fail(core::NewError(core::ErrorKind::kDRMProtected, "probe",
                                         "protected content (DRM) cannot be downloaded"));
      }
      // The tolerance is 3 % but at least 2 s: 3.6 s for a hint of 120, 2 s for a hint of 30. Live
      // streams and unknown lengths pass.
      if (h > 0 && !info->is_live && info->duration > 0 &&
          std::abs(info->duration - h) > std::max(2.0, 0.03 * h)) {
        return core::Fail(ErrOtherMedia(info->duration, h));
      }
      result = std::move(*info);
      return {};
    };
    auto [step, ok] =
        ladder.Native(ctx, !cand.stream.cookies.empty(), attempt,
                      Step{.kind = "stream", .url = cand.stream.url, .referer = cand.stream.referer});
    // A stopped ladder gives no result, even if the chooser already holds an entry.
    if (ladder.stopped()) return std::nullopt;
    if (!ok) continue;
    StreamPart part{.info = std::move(result), .step = step};
    // Held back because the matching picture or sound may come later in the list.
    if (IsPart(part.info)) {
      parts.push_back(std::move(part));
      continue;
    }
    if (chooser.Offer(std::move(part))) return finish(std::move(*chooser.best));
  }
  for (auto& entry : AssembleParts(std::move(parts))) {
    if (chooser.Offer(std::move(entry))) return finish(std::move(*chooser.best));
  }
  // An entry of known length, however loose its match, goes before one without a length.
  if (chooser.best) return finish(std::move(*chooser.best));
  if (chooser.no_length) return finish(std::move(*chooser.no_length));
  return std::nullopt;
}

}  // namespace dovrik::media
