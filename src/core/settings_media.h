// The media section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_fwd.h"
#include "core/list.h"

namespace dovrik::core {

struct MediaSettings {
  std::string yt_dlp_path;  // empty: found automatically
  std::string ffmpeg_path;
  std::string default_engine = "auto";  // auto, ytdlp, native
  int64_t preferred_max_height = 1080;
  std::string preferred_container = "mp4";
  std::string preferred_video_codec;
  std::string audio_format = "mp3";
  std::string audio_quality = "192K";
  List<std::string> subtitle_languages;  // default: fr, en
  bool embed_subtitles = true;
  bool embed_metadata = true;
  bool embed_thumbnail = true;
  bool embed_chapters = true;
  std::string filename_template = "%(title)s [%(id)s].%(ext)s";
  int64_t concurrent_fragments = 4;
  bool auto_update_yt_dlp = false;
  std::string cookies_from_browser;         // browser[:profile]
  std::string cookies_policy = "fallback";  // fallback, always, never

  friend bool operator==(const MediaSettings&, const MediaSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("ytDlpPath", yt_dlp_path, kOmitEmpty);
    v("ffmpegPath", ffmpeg_path, kOmitEmpty);
    v("defaultEngine", default_engine);
    v("preferredMaxHeight", preferred_max_height);
    v("preferredContainer", preferred_container);
    v("preferredVideoCodec", preferred_video_codec, kOmitEmpty);
    v("audioFormat", audio_format);
    v("audioQuality", audio_quality);
    v("subtitleLanguages", subtitle_languages);
    v("embedSubtitles", embed_subtitles);
    v("embedMetadata", embed_metadata);
    v("embedThumbnail", embed_thumbnail);
    v("embedChapters", embed_chapters);
    v("filenameTemplate", filename_template);
    v("concurrentFragments", concurrent_fragments);
    v("autoUpdateYtDlp", auto_update_yt_dlp);
    v("cookiesFromBrowser", cookies_from_browser, kOmitEmpty);
    v("cookiesPolicy", cookies_policy);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::MediaSettings);
