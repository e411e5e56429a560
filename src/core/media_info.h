// What a probe learns about a media page or a torrent: the formats, subtitles, playlist and the
// attempts of the media service, the hints and streams the browser saw on a page, and the
// description of a torrent file or magnet link. The media service and the torrent feature fill
// them; the probe and the media information request show them. Plain values; copy freely between
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "core/task.h"

namespace dovrik::core {

struct MediaFormat {
  std::string id;
  std::string ext;
  int64_t width = 0;
  int64_t height = 0;
  double fps = 0;
  std::string video_codec;
  std::string audio_codec;
  double bitrate = 0;
  int64_t filesize = 0;
  std::string audio_language;
  std::string protocol;
  std::string note;
  bool has_video = false;
  bool has_audio = false;
  bool drm = false;
  std::string url;
  std::string audio_url;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("ext", ext);
    v("width", width, kOmitEmpty);
    v("height", height, kOmitEmpty);
    v("fps", fps, kOmitEmpty);
    v("videoCodec", video_codec, kOmitEmpty);
    v("audioCodec", audio_codec, kOmitEmpty);
    v("bitrate", bitrate, kOmitEmpty);
    v("filesize", filesize, kOmitEmpty);
    v("audioLanguage", audio_language, kOmitEmpty);
    v("protocol", protocol, kOmitEmpty);
    v("note", note, kOmitEmpty);
    v("hasVideo", has_video);
    v("hasAudio", has_audio);
    v("drm", drm, kOmitEmpty);
    v("url", url, kOmitEmpty);
    v("audioUrl", audio_url, kOmitEmpty);
  }
};

struct SubtitleTrack {
  std::string lang;
  std::string name;
  std::string ext;
  bool auto_generated = false;
  std::string url;
  template <class V>
  void Fields(V& v) {
    v("lang", lang);
    v("name", name, kOmitEmpty);
    v("ext", ext, kOmitEmpty);
    v("auto", auto_generated, kOmitEmpty);
    v("url", url, kOmitEmpty);
  }
};

struct PlaylistEntry {
  int64_t index = 0;
  std::string id;
  std::string title;
  std::string url;
  double duration = 0;  // seconds
  template <class V>
  void Fields(V& v) {
    v("index", index);
    v("id", id, kOmitEmpty);
    v("title", title);
    v("url", url);
    v("duration", duration, kOmitEmpty);
  }
};

struct PlaylistInfo {
  std::string id;
  std::string title;
  int64_t count = 0;
  std::vector<PlaylistEntry> entries;
  template <class V>
  void Fields(V& v) {
    v("id", id, kOmitEmpty);
    v("title", title);
    v("count", count);
    v("entries", entries);
  }
};

// The attempt that produced a media description.
struct MediaSource {
  std::string kind;      // page or stream
  std::string url;       // the address to send back when adding the download
  bool cookies = false;  // cookies were needed
  std::string engine;    // ytdlp or native
  std::string degraded;  // on a stream source: why the page itself could not be read
  template <class V>
  void Fields(V& v) {
    v("kind", kind);
    v("url", url);
    v("cookies", cookies);
    v("engine", engine);
    v("degraded", degraded, kOmitEmpty);
  }
};

// One attempt of the media service's ladder; its URL and message are redacted by the service.
struct MediaAttempt {
  std::string kind;  // page or stream
  std::string url;
  bool cookies = false;  // cookies were given
  bool ok = false;
  std::string reason;  // a media failure reason, or why the attempt was skipped
  std::string message;
  template <class V>
  void Fields(V& v) {
    v("kind", kind);
    v("url", url);
    v("cookies", cookies);
    v("ok", ok);
    v("reason", reason, kOmitEmpty);
    v("message", message, kOmitEmpty);
  }
};

struct MediaInfo {
  std::string id;
  std::string title;
  std::string uploader;
  std::string upload_date;
  double duration = 0;  // seconds
  std::string thumbnail;
  std::string webpage_url;
  std::string extractor;
  bool is_live = false;
  bool drm = false;
  std::vector<MediaFormat> formats;
  std::vector<SubtitleTrack> subtitles;
  std::vector<std::string> audio_languages;
  int64_t chapters = 0;
  std::optional<PlaylistInfo> playlist;
  std::optional<MediaSource> source;
  std::vector<MediaAttempt> attempts;
  template <class V>
  void Fields(V& v) {
    v("id", id, kOmitEmpty);
    v("title", title);
    v("uploader", uploader, kOmitEmpty);
    v("uploadDate", upload_date, kOmitEmpty);
    v("duration", duration, kOmitEmpty);
    v("thumbnail", thumbnail, kOmitEmpty);
    v("webpageUrl", webpage_url, kOmitEmpty);
    v("extractor", extractor, kOmitEmpty);
    v("isLive", is_live, kOmitEmpty);
    v("drm", drm, kOmitEmpty);
    v("formats", formats, kOmitEmpty);
    v("subtitles", subtitles, kOmitEmpty);
    v("audioLanguages", audio_languages, kOmitEmpty);
    v("chapters", chapters, kOmitEmpty);
    v("playlist", playlist, kOmitEmpty);
    v("source", source, kOmitEmpty);
    v("attempts", attempts, kOmitEmpty);
  }
};

// What the page's video element told the browser.
struct MediaHint {
  double duration = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string title;
  template <class V>
  void Fields(V& v) {
    v("duration", duration, kOmitEmpty);
    v("width", width, kOmitEmpty);
    v("height", height, kOmitEmpty);
    v("title", title, kOmitEmpty);
  }
};

// A stream or file the browser loaded for a page.
struct MediaStream {
  std::string url;
  std::string type;  // hls, dash, video or audio
  std::string mime;
  int64_t size = 0;
  std::string referer;
  std::string cookies;  // the cookies of the stream's own site
  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("type", type, kOmitEmpty);
    v("mime", mime, kOmitEmpty);
    v("size", size, kOmitEmpty);
    v("referer", referer, kOmitEmpty);
    v("cookies", cookies, kOmitEmpty);
  }
};

// What a torrent file or magnet link describes.
struct TorrentInfo {
  std::string info_hash;
  std::string name;
  int64_t total_size = 0;
  int64_t piece_size = 0;
  std::vector<TaskFile> files;
  std::vector<std::string> trackers;
  std::string comment;
  bool is_private = false;
  template <class V>
  void Fields(V& v) {
    v("infoHash", info_hash);
    v("name", name);
    v("totalSize", total_size);
    v("pieceSize", piece_size);
    v("files", files);
    v("trackers", trackers, kOmitEmpty);
    v("comment", comment, kOmitEmpty);
    v("private", is_private, kOmitEmpty);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::MediaFormat);
DOVRIK_JSON_CODEC(dovrik::core::SubtitleTrack);
DOVRIK_JSON_CODEC(dovrik::core::PlaylistEntry);
DOVRIK_JSON_CODEC(dovrik::core::PlaylistInfo);
DOVRIK_JSON_CODEC(dovrik::core::MediaSource);
DOVRIK_JSON_CODEC(dovrik::core::MediaAttempt);
DOVRIK_JSON_CODEC(dovrik::core::MediaInfo);
DOVRIK_JSON_CODEC(dovrik::core::MediaHint);
DOVRIK_JSON_CODEC(dovrik::core::MediaStream);
DOVRIK_JSON_CODEC(dovrik::core::TorrentInfo);
