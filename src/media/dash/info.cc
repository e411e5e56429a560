// DASH media information.
#include "media/dash/info.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "media/dash/plans.h"
#include "media/dash/segments.h"
#include "media/native/plan.h"

namespace dovrik::media::dash {

namespace {

// Both values are trimmed, so an attribute of spaces counts as missing. The result is empty when
// neither has text.
std::string FirstNonBlank(std::string_view a, std::string_view b) {
  if (auto s = core::TrimSpace(a); !s.empty()) return std::string(s);
  return std::string(core::TrimSpace(b));
}

}  // namespace

core::Result<core::MediaInfo> Info(const core::Context& ctx, const fetch::Client& client,
                                   std::string_view url) {
  auto m = Load(ctx, client, url);
  if (!m) return core::Fail(m.error());
  core::MediaInfo info;
  info.title = Title(*m, url);
  info.webpage_url = std::string(url);
  info.extractor = "native-dash";
  // Set before the loop, because the size estimate of each format is computed from it.
  info.duration = m->mpd.Duration();
  info.is_live = m->mpd.Dynamic();
  // Calling front() needs at least one period; Parse refuses a document that has none.
  const Period& first = m->mpd.periods.front();
  // Starts true and is cleared by the first clear audio or video format. Subtitles leave the loop
  // earlier and have no say in it.
  bool all_protected = true;
  for (const auto& as : first.adaptation_sets) {
    const std::string kind = Kind(as);
    for (const auto& r : as.representations) {
      const std::string mime = FirstNonBlank(r.mime_type, as.mime_type);
      const std::string codecs = FirstNonBlank(r.codecs, as.codecs);
      // Protection may be declared on the set, for all its representations, or on a single one.
      const bool is_protected = !as.content_protection.empty() || !r.content_protection.empty();
      if (kind == "text") {
        // Other text formats, such as TTML, are left out. A WebVTT track whose address cannot be
        // resolved is still listed, with an empty URL.
        if (core::AsciiLower(mime).find("vtt") == std::string::npos) continue;
        auto base = BaseFor(*m, first, as, r);
        info.subtitles.push_back({.lang = as.lang,
                                  .name = as.label,
                                  .ext = "vtt",
                                  .url = base ? base->String() : std::string()});
        continue;
      }
      if (kind != "audio" && kind != "video") continue;
      // A value on the representation wins over the set's, and a width or height of 0 counts as
      // not given. The bandwidth is in bits per second, so 2,500,000 becomes a bitrate of 2500.
      core::MediaFormat f{.id = r.id,
                          .ext = ExtOf(mime, kind),
                          .width = r.width != 0 ? r.width : as.width,
                          .height = r.height != 0 ? r.height : as.height,
                          .fps = FrameRate(FirstNonBlank(r.frame_rate, as.frame_rate)),
                          .bitrate = static_cast<double>(r.bandwidth) / 1000,
                          .filesize = native::RateSize(info.duration, r.bandwidth),
                          .protocol = "dash",
                          .drm = is_protected};
      if (kind == "video") {
        f.video_codec = codecs;
        f.audio_codec = "none";
        f.has_video = true;
        if (f.height > 0) f.note = fmt::format("{}p", f.height);
      } else {
        f.video_codec = "none";
        f.audio_codec = codecs;
        f.has_audio = true;
        f.audio_language = as.lang;
        f.note = FirstNonBlank(as.label, as.lang);
        // Each language is listed once, in the order of its first appearance, though several sets
        // or bitrates may share it.
        if (!as.lang.empty() &&
            std::find(info.audio_languages.begin(), info.audio_languages.end(), as.lang) ==
                info.audio_languages.end()) {
          info.audio_languages.push_back(as.lang);
        }
      }
      all_protected = all_protected && is_protected;
      info.formats.push_back(std::move(f));
    }
  }
  // With no formats the flag would still be true from its start value, hence the test for an empty
  // list.
  info.drm = !info.formats.empty() && all_protected;
  return info;
}

}  // namespace dovrik::media::dash
