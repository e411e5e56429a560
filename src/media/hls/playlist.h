// The reader of HLS playlists: the text of a master or media playlist becomes a Playlist record
// with every URI made absolute against the playlist's own URL, and Protected tells which keys
// amount to DRM. It reads only; it fetches nothing. Strict about what the native engine needs
// (durations, byte ranges, media sequence, keys, initialization maps); every other tag is ignored.
//
// Pure functions over plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/url.h"
#include "media/fetch/client.h"

namespace dovrik::media::hls {

struct Key {
  std::string method;             // upper case; empty when absent
  std::string uri;                // resolved; empty when absent
  std::optional<std::string> iv;  // 16 bytes
  std::string key_format;
  std::string key_format_versions;

  // Whether the key is DRM: any method but NONE and AES-128, an AES-128 key of a key format other
  // than identity, or one whose URI begins with "skd:" (any case).
  bool Protected() const;
};

struct Map {
  std::string uri;
  std::optional<fetch::Range> range;
  std::optional<Key> key;
};

struct Variant {
  int index = 0;
  std::string uri;
  int64_t bandwidth = 0;
  int64_t average_bandwidth = 0;
  int width = 0;
  int height = 0;
  std::string codecs;
  double frame_rate = 0;
  std::string audio;
  std::string subtitles;
  std::string video;
};

struct Rendition {
  int index = 0;
  std::string type;  // upper case: AUDIO, SUBTITLES, ...
  std::string group_id;
  std::string language;
  std::string name;
  std::string uri;  // resolved; empty when absent
  bool is_default = false;
  bool autoselect = false;
  std::string channels;
};

struct MasterPlaylist {
  std::vector<Variant> variants;
  std::vector<Rendition> renditions;
  std::vector<Key> session_keys;
};

// The key and map are shared by every segment they apply to: a long playlist holds one copy of each.
struct Segment {
  std::string uri;
  double duration = 0;
  std::optional<fetch::Range> range;
  std::shared_ptr<const Key> key;  // the first usable AES-128 key in force
  std::shared_ptr<const Map> map;
  int64_t sequence = 0;
  bool is_protected = false;
  bool discontinuity = false;
  bool gap = false;
};

struct MediaPlaylist {
  int version = 0;
  double target_duration = 0;
  int64_t media_sequence = 0;
  std::string playlist_type;  // upper case
  bool end_list = false;
  bool iframes_only = false;
  std::vector<Segment> segments;
  std::vector<Key> keys;  // every key tag, METHOD=NONE included
};

// Exactly one of the two is set.
struct Playlist {
  std::optional<MasterPlaylist> master;
  std::optional<MediaPlaylist> media;
};

// Reads a whole playlist; base is the URL it was fetched from (after redirects), the base of every
// relative URI. Errors: unsupported "invalid HLS playlist: <detail>" (operation probe), at the
// first failure.
[[nodiscard]] core::Result<Playlist> Parse(std::string_view data,
                                           const std::optional<core::URL>& base);

// The attribute list of a tag: names trimmed and upper-cased, quoted values kept whole (commas
// included), the later of two equal names winning.
std::map<std::string, std::string> ParseAttrs(std::string_view text);

// A hexadecimal IV ("0x" optional, an odd digit count allowed) right-aligned in 16 bytes.
[[nodiscard]] core::Result<std::string> ParseIV(std::string_view text);

}  // namespace dovrik::media::hls
