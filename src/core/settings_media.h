// Sections media, torrent, browser, api, assistant, updates and plugins of the settings tree
// (core/settings.h). Defaults are the member initializers, except the lists that DefaultSettings
// fills; the JSON names and their order are the Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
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

struct TorrentSettings {
  bool enabled = true;
  int64_t listen_port = 0;  // 0: a random port at each start
  bool dht = true;
  bool pex = true;
  bool upnp = false;
  std::string encryption = "prefer";  // prefer, require, disable
  int64_t max_peers = 60;
  int64_t max_active_seeds = 5;
  double seed_ratio = 1.0;
  int64_t seed_time_minutes = 0;
  int64_t upload_limit = 0;

  friend bool operator==(const TorrentSettings&, const TorrentSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("listenPort", listen_port);
    v("dht", dht);
    v("pex", pex);
    v("upnp", upnp);
    v("encryption", encryption);
    v("maxPeers", max_peers);
    v("maxActiveSeeds", max_active_seeds);
    v("seedRatio", seed_ratio);
    v("seedTimeMinutes", seed_time_minutes);
    v("uploadLimit", upload_limit);
  }
};

struct BrowserSettings {
  bool intercept_enabled = true;
  int64_t min_size = 0;
  List<std::string> file_types;  // default: the 47 extensions of DefaultSettings
  List<std::string> excluded_sites;
  bool media_detection = true;
  std::string send_cookies = "always";  // always, ask, never
  bool skip_with_alt_key = true;

  friend bool operator==(const BrowserSettings&, const BrowserSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("interceptEnabled", intercept_enabled);
    v("minSize", min_size);
    v("fileTypes", file_types);
    v("excludedSites", excluded_sites, kOmitEmpty);
    v("mediaDetection", media_detection);
    v("sendCookies", send_cookies);
    v("skipWithAltKey", skip_with_alt_key);
  }
};

struct RemoteSettings {
  bool enabled = false;
  std::string bind_address = "0.0.0.0";
  int64_t port = 9811;
  std::string password_hash;  // never handed to clients
  int64_t session_ttl_hours = 168;
  std::string cert_fingerprint;

  friend bool operator==(const RemoteSettings&, const RemoteSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("bindAddress", bind_address);
    v("port", port);
    v("passwordHash", password_hash, kOmitEmpty);
    v("sessionTtlHours", session_ttl_hours);
    v("certFingerprint", cert_fingerprint, kOmitEmpty);
  }
};

struct APISettings {
  int64_t port = 9810;  // loopback
  RemoteSettings remote;

  friend bool operator==(const APISettings&, const APISettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("port", port);
    v("remote", remote);
  }
};

struct AssistantSettings {
  bool enabled = true;
  std::string provider = "none";  // none, openai, anthropic, ollama
  std::string endpoint;
  std::string model;
  std::string credential_id;
  bool consent = false;
  bool send_urls = false;

  friend bool operator==(const AssistantSettings&, const AssistantSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("provider", provider);
    v("endpoint", endpoint, kOmitEmpty);
    v("model", model, kOmitEmpty);
    v("credentialId", credential_id, kOmitEmpty);
    v("consent", consent);
    v("sendUrls", send_urls);
  }
};

// The signed release feed that the publisher serves.
inline constexpr const char* kDefaultFeedURL = "https://updates.dovrik.org/feed/releases.json";

struct UpdateSettings {
  bool auto_check = false;
  std::string channel = "stable";  // stable, beta
  std::string feed_url = kDefaultFeedURL;
  std::optional<Time> last_check;

  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("autoCheck", auto_check);
    v("channel", channel);
    v("feedUrl", feed_url);
    v("lastCheck", last_check, kOmitEmpty);
  }
};

struct PluginSettings {
  std::string dir;  // empty: plugins in the data directory
  std::map<std::string, bool> enabled;
  std::map<std::string, List<std::string>> granted;  // plugin id -> permissions

  friend bool operator==(const PluginSettings&, const PluginSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("dir", dir, kOmitEmpty);
    v("enabled", enabled, kOmitEmpty);
    v("granted", granted, kOmitEmpty);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::MediaSettings);
DOVRIK_JSON_CODEC(dovrik::core::TorrentSettings);
DOVRIK_JSON_CODEC(dovrik::core::BrowserSettings);
DOVRIK_JSON_CODEC(dovrik::core::RemoteSettings);
DOVRIK_JSON_CODEC(dovrik::core::APISettings);
DOVRIK_JSON_CODEC(dovrik::core::AssistantSettings);
DOVRIK_JSON_CODEC(dovrik::core::UpdateSettings);
DOVRIK_JSON_CODEC(dovrik::core::PluginSettings);
