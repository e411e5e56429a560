// Loading, checks, selection and plan building for HLS.
#include "media/hls/plans.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"
#include "media/internal/names/names.h"

namespace dovrik::media::hls {

namespace {

using core::ErrorKind;

constexpr int64_t kPlaylistLimit = 32 << 20;

using native::DRMRefusalError;
using native::RefusalError;

core::Error InvalidPlaylistError(std::string_view detail) {
  return RefusalError(ErrorKind::kUnsupported, fmt::format("invalid HLS playlist: {}", detail));
}

int64_t BandwidthOf(const Variant& v) {
  return v.average_bandwidth > 0 ? v.average_bandwidth : v.bandwidth;
}

bool IsTitleless(std::string_view name) {
  static const std::set<std::string, std::less<>> kNames = {
      "master",     "index", "playlist",  "manifest", "stream", "main",
      "prog_index", "media", "chunklist", ".",        "/",      ""};
  return kNames.contains(core::AsciiLower(name));
}

// The last element of a slash path ("." for an empty path, "/" for slashes only).
std::string_view Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
std::string_view Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

core::Result<MediaPlaylist> LoadMedia(const core::Context& ctx, const fetch::Client& client,
                                      std::string_view url) {
  auto pl = Load(ctx, client, url);
  if (!pl) return core::Fail(pl.error());
  if (!pl->media)
    return core::Fail(InvalidPlaylistError("expected a media playlist, got a master playlist"));
  if (auto c = CheckMedia(*pl->media); !c) return core::Fail(c.error());
  return std::move(*pl->media);
}

core::Result<void> CheckKeyURI(std::string_view uri) {
  auto u = core::ParseURL(uri);
  if (!u || (u->scheme != "http" && u->scheme != "https")) {
    return core::Fail(
        RefusalError(ErrorKind::kUnsupported,
                     "unsupported AES-128 key location (only http/https keys are supported)"));
  }
  return {};
}

// 8 zero bytes and the sequence number, big-endian: the IV of a key tag without IV.
std::string SequenceIV(int64_t sequence) {
  std::string iv(16, '\0');
  for (int i = 0; i < 8; ++i)
    iv[15 - i] = static_cast<char>((static_cast<uint64_t>(sequence) >> (8 * i)) & 0xff);
  return iv;
}

double TotalDuration(const MediaPlaylist& m) {
  double d = 0;
  for (const auto& s : m.segments) d += s.duration;
  return d;
}

bool IsAudioGroupMember(const Rendition& r, std::string_view group) {
  return r.type == "AUDIO" && (group.empty() || r.group_id == group);
}

}  // namespace

core::Result<Playlist> Load(const core::Context& ctx, const fetch::Client& client,
                            std::string_view url) {
  auto body = client.Fetch(ctx, url, std::nullopt, kPlaylistLimit);
  if (!body) return core::Fail(body.error());
  auto base = core::ParseURL(body->final_url);
  return Parse(body->body, base ? std::optional<core::URL>(*base) : std::nullopt);
}

core::Result<void> CheckMedia(const MediaPlaylist& media) {
  if (std::any_of(media.keys.begin(), media.keys.end(),
                  [](const Key& k) { return k.Protected(); })) {
    return core::Fail(DRMRefusalError());
  }
  if (media.end_list || media.playlist_type == "VOD") {
    if (media.segments.empty()) return core::Fail(InvalidPlaylistError("empty media playlist"));
    return {};
  }
  return core::Fail(RefusalError(
      ErrorKind::kUnsupported,
      "live HLS streams (playlist without EXT-X-ENDLIST) are not supported by the native engine"));
}

std::string TitleFromURL(std::string_view url) {
  auto u = core::ParseURL(url);
  if (!u) return "media";
  std::string path = u->path;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string name(Base(path));
  if (size_t dot = name.rfind('.'); dot != std::string::npos && name != "." && name != "/") {
    name.erase(dot);
  }
  std::string dir = path;
  while (IsTitleless(name)) {
    dir = std::string(Dir(dir));
    if (dir == "/" || dir == "." || dir.empty()) {
      name = u->Hostname();
      break;
    }
    name = std::string(Base(dir));
  }
  auto decoded = core::PathUnescape(name);
  return decoded ? *decoded : name;
}

std::optional<Variant> PickVariant(const std::vector<Variant>& variants,
                                   const native::Selection& sel) {
  const auto ids = sel.FormatIDs();
  for (const auto& v : variants) {
    if (std::find(ids.begin(), ids.end(), fmt::format("v{}", v.index)) != ids.end()) return v;
  }
  auto height_of = [](const Variant& v) { return v.height; };
  std::vector<Variant> c =
      native::KeepCodec(native::FitHeight(variants, sel.max_height, height_of), sel.video_codec,
                        [](const Variant& v) { return v.codecs; });
  if (c.empty()) return std::nullopt;
  if (sel.audio_only) {
    std::stable_sort(c.begin(), c.end(), [](const Variant& a, const Variant& b) {
      return BandwidthOf(a) < BandwidthOf(b);
    });
    for (const auto& v : c) {
      if (v.codecs.empty() || !native::SplitCodecs(v.codecs).second.empty()) return v;
    }
    return c.front();
  }
  native::SortTallest(c, height_of, BandwidthOf);
  return c.front();
}

std::optional<Rendition> PickAudio(const std::vector<Rendition>& renditions, std::string_view group,
                                   const native::Selection& sel) {
  std::vector<const Rendition*> c;
  for (const auto& r : renditions) {
    if (IsAudioGroupMember(r, group)) c.push_back(&r);
  }
  const auto ids = sel.FormatIDs();
  for (const Rendition* r : c) {
    if (std::find(ids.begin(), ids.end(), fmt::format("a{}", r->index)) != ids.end()) return *r;
  }
  if (c.empty()) return std::nullopt;
  if (!sel.audio_language.empty()) {
    for (const Rendition* r : c) {
      if (names::LangMatches(sel.audio_language, r->language)) return *r;
    }
  }
  for (const Rendition* r : c) {
    if (r->is_default) return *r;
  }
  return *c.front();
}

std::string ContainerOf(const MediaPlaylist& media) {
  if (media.segments.empty()) return "ts";
  const Segment& first = media.segments.front();
  if (first.map) return "mp4";
  auto u = core::ParseURL(first.uri);
  if (!u) return "ts";
  std::string_view base = Base(u->path);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "ts";
  const std::string ext = core::AsciiLower(base.substr(dot));
  if (ext == ".aac" || ext == ".adts") return "aac";
  if (ext == ".vtt" || ext == ".webvtt") return "vtt";
  if (ext == ".mp3") return "mp3";
  if (ext == ".mp4" || ext == ".m4a" || ext == ".m4s" || ext == ".m4v" || ext == ".fmp4" ||
      ext == ".cmfa" || ext == ".cmfv") {
    return "mp4";
  }
  if (ext == ".webm") return "webm";
  return "ts";
}

core::Result<native::Track> BuildTrack(std::string id, std::string_view type,
                                       const MediaPlaylist& media, std::string lang,
                                       std::string name) {
  native::Track t{.id = std::move(id),
                  .type = std::string(type),
                  .container = type == native::kSubtitle ? "vtt" : ContainerOf(media),
                  .lang = std::move(lang),
                  .name = std::move(name)};
  const Map* map = nullptr;
  for (const Segment& s : media.segments) {
    if (s.gap) continue;
    if (s.is_protected) return core::Fail(DRMRefusalError());
    if (s.map) {
      if (!map) {
        map = s.map.get();
      } else if (s.map->uri != map->uri || s.map->range != map->range) {
        return core::Fail(
            RefusalError(ErrorKind::kUnsupported,
                         "HLS streams changing their EXT-X-MAP initialization section are "
                         "not supported"));
      }
    }
    native::Segment ps{.url = s.uri, .range = s.range};
    if (s.key) {
      if (auto c = CheckKeyURI(s.key->uri); !c) return core::Fail(c.error());
      ps.key = native::Key{.url = s.key->uri, .iv = s.key->iv.value_or(SequenceIV(s.sequence))};
    }
    t.segments.push_back(std::move(ps));
  }
  if (t.segments.empty()) return core::Fail(InvalidPlaylistError("no media segment"));
  if (map) {
    native::Segment init{.url = map->uri, .range = map->range};
    if (map->key) {
      if (auto c = CheckKeyURI(map->key->uri); !c) return core::Fail(c.error());
      init.key = native::Key{.url = map->key->uri,
                             .iv = map->key->iv.value_or(SequenceIV(media.media_sequence))};
    }
    t.init = std::move(init);
  }
  return t;
}

core::Result<native::Plan> BuildPlan(const core::Context& ctx, const fetch::Client& client,
                                     std::string_view url, std::string_view title,
                                     const native::Selection& sel) {
  auto pl = Load(ctx, client, url);
  if (!pl) return core::Fail(pl.error());
  native::Plan plan{.engine = "hls",
                    .title = title.empty() ? TitleFromURL(url) : std::string(title)};
  if (pl->media) {
    if (auto c = CheckMedia(*pl->media); !c) return core::Fail(c.error());
    auto t = BuildTrack("main", native::kMuxed, *pl->media, "", "");
    if (!t) return core::Fail(t.error());
    plan.tracks.push_back(std::move(*t));
    plan.duration = TotalDuration(*pl->media);
    plan.format = "single stream";
    return plan;
  }
  const MasterPlaylist& m = *pl->master;
  if (std::any_of(m.session_keys.begin(), m.session_keys.end(),
                  [](const Key& k) { return k.Protected(); })) {
    return core::Fail(DRMRefusalError());
  }
  auto variant = PickVariant(m.variants, sel);
  if (!variant) {
    return core::Fail(
        RefusalError(ErrorKind::kUnsupported, "no HLS variant matches the requested format"));
  }
  auto audio = PickAudio(m.renditions, variant->audio, sel);
  if (audio && audio->uri.empty()) audio.reset();  // its sound is inside the variant
  std::vector<std::string> words;
  // What was chosen, for the resume signature: another choice must not resume this one's files.
  const std::string variant_id = fmt::format(
      "variant bw={} avg={} res={}x{} codecs={} audio={}", variant->bandwidth,
      variant->average_bandwidth, variant->width, variant->height, variant->codecs, variant->audio);
  auto audio_track = [&]() -> core::Result<native::Track> {
    auto media = LoadMedia(ctx, client, audio->uri);
    if (!media) return core::Fail(media.error());
    auto t = BuildTrack("audio", native::kAudio, *media, audio->language, audio->name);
    if (!t) return core::Fail(t.error());
    t->source = fmt::format("audio group={} lang={} name={} index={}", audio->group_id,
                            audio->language, audio->name, audio->index);
    if (plan.duration == 0) plan.duration = TotalDuration(*media);
    return t;
  };
  if (sel.audio_only && audio) {
    auto t = audio_track();
    if (!t) return core::Fail(t.error());
    plan.tracks.push_back(std::move(*t));
    words.push_back("audio " + audio->language);
  } else {
    auto media = LoadMedia(ctx, client, variant->uri);
    if (!media) return core::Fail(media.error());
    auto t = BuildTrack("video", audio ? native::kVideo : native::kMuxed, *media, "", "");
    if (!t) return core::Fail(t.error());
    t->source = variant_id;
    plan.tracks.push_back(std::move(*t));
    plan.duration = TotalDuration(*media);
    if (variant->height > 0) words.push_back(fmt::format("{}p", variant->height));
    if (!variant->codecs.empty()) words.push_back(variant->codecs);
    if (audio) {
      auto at = audio_track();
      if (!at) return core::Fail(at.error());
      plan.tracks.push_back(std::move(*at));
      words.push_back("audio " + audio->language);
    }
  }
  if (!sel.subtitles.empty()) {
    std::set<std::string> taken;
    for (const Rendition& r : m.renditions) {
      if (r.type != "SUBTITLES" || r.uri.empty()) continue;
      if (!variant->subtitles.empty() && r.group_id != variant->subtitles) continue;
      if (!sel.WantsSubtitle(r.language)) continue;
      const std::string lower = core::AsciiLower(r.language);
      if (taken.contains(lower)) continue;
      auto media = LoadMedia(ctx, client, r.uri);
      if (!media) return core::Fail(media.error());
      auto t = BuildTrack(native::SubtitleID(r.language, r.index), native::kSubtitle, *media,
                          r.language, r.name);
      if (!t) return core::Fail(t.error());
      t->source =
          fmt::format("subtitles group={} lang={} index={}", r.group_id, r.language, r.index);
      taken.insert(lower);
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

}  // namespace dovrik::media::hls
