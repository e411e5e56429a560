// HLS media information.
#include "media/hls/info.h"

#include <algorithm>

#include <fmt/format.h>

#include "media/hls/plans.h"
#include "media/native/plan.h"

namespace dovrik::media::hls {

namespace {

double Sum(const MediaPlaylist& m) {
  double d = 0;
  for (const auto& s : m.segments) d += s.duration;
  return d;
}
bool Live(const MediaPlaylist& m) { return !m.end_list && m.playlist_type != "VOD"; }
bool AnyProtected(const std::vector<Key>& keys) {
  return std::any_of(keys.begin(), keys.end(), [](const Key& k) { return k.Protected(); });
}

}  // namespace

core::Result<core::MediaInfo> Info(const core::Context& ctx, const fetch::Client& client,
                                   std::string_view url) {
  auto pl = Load(ctx, client, url);
  if (!pl) return core::Fail(pl.error());
  core::MediaInfo info;
  info.title = TitleFromURL(url);
  info.webpage_url = std::string(url);
  info.extractor = "native-hls";
  if (pl->media) {
    const MediaPlaylist& m = *pl->media;
    info.duration = Sum(m);
    info.is_live = Live(m);
    info.drm = AnyProtected(m.keys);
    info.formats.push_back({.id = "v0",
                            .ext = "mp4",
                            .protocol = "m3u8",
                            .note = "single stream",
                            .has_video = true,
                            .has_audio = true,
                            .drm = info.drm});
    return info;
  }
  const MasterPlaylist& m = *pl->master;
  info.drm = AnyProtected(m.session_keys);
  if (auto best = PickVariant(m.variants, {})) {
    auto media = Load(ctx, client, best->uri);
    if (media && media->media) {
      info.duration = Sum(*media->media);
      info.is_live = Live(*media->media);
      info.drm = info.drm || AnyProtected(media->media->keys);
    } else if (ctx.IsDone()) {
      return core::Fail(ctx.Err());
    }
  }
  for (const Variant& v : m.variants) {
    auto [vc, ac] = native::SplitCodecs(v.codecs);
    const bool has_codecs = !v.codecs.empty();
    if (has_codecs && vc.empty()) vc = "none";
    if (has_codecs && ac.empty()) ac = "none";
    const int64_t bw = v.average_bandwidth > 0 ? v.average_bandwidth : v.bandwidth;
    core::MediaFormat f{.id = fmt::format("v{}", v.index),
                        .ext = "mp4",
                        .width = v.width,
                        .height = v.height,
                        .fps = v.frame_rate,
                        .video_codec = vc,
                        .audio_codec = ac,
                        .bitrate = static_cast<double>(bw) / 1000,
                        .protocol = "m3u8",
                        .has_video = (vc != "none" && !vc.empty()) || !has_codecs || v.height > 0,
                        .has_audio = (ac != "none" && !ac.empty()) || !has_codecs,
                        .drm = info.drm};
    if (v.height > 0) f.note = fmt::format("{}p", v.height);
    if (info.duration > 0 && bw > 0) f.filesize = native::RateSize(info.duration, bw);
    info.formats.push_back(std::move(f));
  }
  for (const Rendition& r : m.renditions) {
    if (r.type == "AUDIO") {
      if (!r.uri.empty()) {
        info.formats.push_back({.id = fmt::format("a{}", r.index),
                                .ext = "m4a",
                                .video_codec = "none",
                                .audio_language = r.language,
                                .protocol = "m3u8",
                                .note = r.name,
                                .has_audio = true,
                                .drm = info.drm});
      }
      if (!r.language.empty() && std::find(info.audio_languages.begin(), info.audio_languages.end(),
                                           r.language) == info.audio_languages.end()) {
        info.audio_languages.push_back(r.language);
      }
    } else if (r.type == "SUBTITLES" && !r.uri.empty()) {
      info.subtitles.push_back({.lang = r.language, .name = r.name, .ext = "vtt", .url = r.uri});
    }
  }
  return info;
}

}  // namespace dovrik::media::hls
