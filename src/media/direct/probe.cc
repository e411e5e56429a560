// Direct media files: head, information and download.
#include "media/direct/probe.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"
#include "media/direct/sniff.h"
#include "media/native/plan.h"
#include "security/redact.h"

namespace dovrik::media::direct {

namespace {

using core::ErrorKind;

constexpr std::array<std::string_view, 9> kAudioExts = {"mp3", "m4a", "aac",  "ogg", "oga",
                                                         "opus", "flac", "wav", "weba"};
constexpr std::array<std::string_view, 8> kVideoExts = {"mp4", "m4v", "mov", "webm",
                                                        "mkv", "ts",  "flv", "3gp"};

bool In(std::string_view ext, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}
bool IsAudioExt(std::string_view ext) { return In(ext, kAudioExts); }

using native::DRMRefusalError;
using native::RefusalError;

core::Error NotMediaError() {
  return RefusalError(ErrorKind::kUnsupported, "the address does not answer with a media file");
}

native::Track FileTrack(std::string id, std::string_view type, const Probe& p) {
  return native::Track{.id = std::move(id),
                       .type = std::string(type),
                       .container = p.ext,
                       .source = fmt::format("file size={} ext={}", p.size, p.ext),
                       .segments = native::Pieces(p.url, p.size, p.ranges)};
}

}  // namespace

std::string ExtOf(std::string_view url) {
  auto u = core::ParseURL(url);
  if (!u) return {};
  std::string_view path = u->path;
  const std::string_view last = path.substr(path.rfind('/') + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = core::AsciiLower(last.substr(dot + 1));
  return IsAudioExt(ext) || In(ext, kVideoExts) ? ext : std::string();
}

std::string TitleOf(std::string_view url) {
  auto u = core::ParseURL(url);
  if (!u) return {};
  std::string_view path = u->path;
  if (path.empty()) return {};
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(0, dot);
  return std::string(last);
}

core::Result<Probe> Head(const core::Context& ctx, const fetch::Client& client,
                         std::string_view url) {
  auto size = client.Size(ctx, url);
  if (!size) return core::Fail(size.error());
  Probe p{.url = std::string(url), .size = size->size, .ranges = size->ranged};
  const std::string url_ext = ExtOf(url);
  if (!size->ranged && size->size > kHeadLimit) {
    if (url_ext.empty()) return core::Fail(NotMediaError());
    p.ext = url_ext;
    p.has_video = !IsAudioExt(url_ext);
    p.has_audio = true;
    return p;
  }
  if (size->size == 0) return core::Fail(NotMediaError());
  std::optional<fetch::Range> range;
  if (size->ranged) {
    range = fetch::Range{0, size->size >= 0 ? std::min(size->size, kHeadLimit) : kHeadLimit};
  }
  auto head = client.Fetch(ctx, url, range, kHeadLimit);
  if (!head) return core::Fail(head.error());
  const Sniffed s = Sniff(head->body);
  if (s.ext.empty()) return core::Fail(NotMediaError());
  p.ext = s.ext;
  p.duration = s.duration;
  p.width = s.width;
  p.height = s.height;
  p.drm = s.drm;
  if (s.known) {
    p.has_video = s.has_video;
    p.has_audio = s.has_audio;
  } else {
    p.has_video = !IsAudioExt(url_ext);
    p.has_audio = true;
  }
  if (p.has_audio && !p.has_video && p.ext == "mp4") p.ext = "m4a";
  return p;
}

core::Result<core::MediaInfo> Info(const core::Context& ctx, const fetch::Client& client,
                                   std::string_view url) {
  auto p = Head(ctx, client, url);
  if (!p) return core::Fail(p.error());
  core::MediaFormat f{.id = "file",
                      .ext = p->ext,
                      .width = p->width,
                      .height = p->height,
                      .filesize = std::max<int64_t>(p->size, 0),
                      .protocol = core::AsciiLower(url.substr(0, 7)) == "http://" ? "http" : "https",
                      .has_video = p->has_video,
                      .has_audio = p->has_audio,
                      .drm = p->drm,
                      .url = std::string(url)};
  if (!p->has_video) f.video_codec = "none";
  if (!p->has_audio) f.audio_codec = "none";
  core::MediaInfo info{.title = TitleOf(url),
                       .duration = p->duration,
                       .webpage_url = std::string(url),
                       .extractor = "direct",
                       .drm = p->drm};
  info.formats.push_back(std::move(f));
  return info;
}

core::Result<core::JobResult> Download(const core::Context& ctx, const native::Env& env,
                                       const core::Job& job, std::string_view url,
                                       std::string_view audio_url, std::string_view title,
                                       native::Options options) {
  if (!env.fetch)
    return core::Fail(core::NewError(ErrorKind::kInternal, "probe", "no fetch client"));
  auto p = Head(ctx, *env.fetch, url);
  if (!p) return core::Fail(p.error());
  if (p->drm) return core::Fail(DRMRefusalError());
  native::Plan plan{.engine = "direct",
                    .title = title.empty() ? TitleOf(url) : std::string(title),
                    .format = "file",
                    .duration = p->duration};
  plan.tracks.push_back(FileTrack("video", p->has_video ? native::kMuxed : native::kAudio, *p));
  if (p->has_video && !p->has_audio) {
    if (audio_url.empty()) {
      if (options.audio_only) {
        return core::Fail(RefusalError(ErrorKind::kUnsupported,
                                       "this video file has no sound of its own: its audio is a "
                                       "separate file, which was not given"));
      }
    } else {
      auto a = Head(ctx, *env.fetch, audio_url);
      if (!a) return core::Fail(a.error());
      if (a->drm) return core::Fail(DRMRefusalError());
      native::Track audio = FileTrack("audio", native::kAudio, *a);
      if (options.audio_only) {
        plan.tracks = {std::move(audio)};
      } else {
        plan.tracks[0].type = std::string(native::kVideo);
        plan.tracks.push_back(std::move(audio));
        plan.format = "file + audio";
      }
    }
  }
  env.logger.Debug("direct media download", {{"url", security::RedactURL(url)},
                                             {"size", p->size},
                                             {"ranges", p->ranges},
                                             {"audio", !audio_url.empty()}});
  return native::Run(ctx, env, job, plan, options);
}

}  // namespace dovrik::media::direct
