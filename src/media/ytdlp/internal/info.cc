/*
 * Turns the JSON that yt-dlp prints into an Inspection. DecodeInfo yields the parsed page; InfoOf
 * reads it as a video or as a playlist, while OneVideo and SingleEntry decide whether a playlist
 * is really one video and lift it out. They read fields through small getters that give an empty
 * value for a missing or mistyped one, so after decoding an odd field does not cause an error.
 * FillFormats adds formats, languages and subtitles to an info that BaseInfo has begun, and
 * returns the HLS formats separately.
 */
#include "media/ytdlp/internal/info.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <spanstream>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/text.h"

namespace dovrik::media::ytdlp {

namespace {

using Json = nlohmann::json;
using core::ErrorKind;

// A missing key, a null value and a j that is no object all look the same to callers. The result
// refers into j or to a shared null, so j must outlive it.
const Json& Member(const Json& j, std::string_view key) {
  static const Json null_value;
  if (!j.is_object()) return null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}

std::string Str(const Json& j, std::string_view key) {
  const Json& v = Member(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Tells an absent field from an empty text, which Str cannot.
bool HasStr(const Json& j, std::string_view key) { return Member(j, key).is_string(); }

// Python writes out-of-range floats as they are; they mean nothing here.
double Num(const Json& j, std::string_view key) {
  const Json& v = Member(j, key);
  if (!v.is_number()) return 0;
  double d = v.get<double>();
  return std::isfinite(d) ? d : 0;
}

int64_t Whole(const Json& j, std::string_view key) {
  double d = Num(j, key);
  // Beyond ±2^63 the conversion is undefined.
  if (d >= 9223372036854775808.0 || d <= -9223372036854775808.0) return 0;
  // The fraction is cut toward zero, so 29.97 would give 29.
  return static_cast<int64_t>(d);
}

// The fallback is one shared empty array, so the reference stays valid and repeated calls return
// the same object.
const Json& List(const Json& j, std::string_view key) {
  static const Json empty = Json::array();
  const Json& v = Member(j, key);
  return v.is_array() ? v : empty;
}

std::string FirstOf(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return {};
}

core::MediaInfo BaseInfo(const Json& r) {
  core::MediaInfo info;
  info.id = Str(r, "id");
  info.title = Str(r, "title");
  info.upload_date = Str(r, "upload_date");
  info.thumbnail = Str(r, "thumbnail");
  info.uploader = FirstOf({Str(r, "uploader"), Str(r, "channel"), Str(r, "creator")});
  info.duration = Num(r, "duration");
  // Entries of a flat listing may have only url, so it stands in for the page address.
  info.webpage_url = FirstOf({Str(r, "webpage_url"), Str(r, "url")});
  info.extractor = FirstOf({Str(r, "extractor_key"), Str(r, "extractor")});
  info.chapters = static_cast<int64_t>(List(r, "chapters").size());
  const Json& live = Member(r, "is_live");
  info.is_live = (live.is_boolean() && live.get<bool>()) || Str(r, "live_status") == "is_live";
  return info;
}

// Returns nothing for what cannot be played as media: mhtml pages, storyboards, and formats with
// neither picture nor sound.
std::optional<core::MediaFormat> ConvertFormat(const Json& f) {
  if (Str(f, "protocol") == "mhtml") return std::nullopt;
  if (core::AsciiLower(Str(f, "format_note")).find("storyboard") != std::string::npos) {
    return std::nullopt;
  }
  core::MediaFormat m;
  m.id = Str(f, "format_id");
  m.ext = Str(f, "ext");
  m.width = Whole(f, "width");
  m.height = Whole(f, "height");
  m.fps = Num(f, "fps");
  m.video_codec = Str(f, "vcodec");
  m.audio_codec = Str(f, "acodec");
  m.bitrate = Num(f, "tbr");
  m.filesize = Whole(f, "filesize");
  if (m.filesize == 0) m.filesize = Whole(f, "filesize_approx");
  m.audio_language = Str(f, "language");
  m.protocol = Str(f, "protocol");
  m.note = Str(f, "format_note");
  const Json& drm = Member(f, "has_drm");
  m.drm = drm.is_boolean() && drm.get<bool>();
  // Video is assumed unless ruled out, either by a vcodec of "none" or by a missing vcodec
  // together with a video_ext of "none". Audio is ruled out only by an acodec of "none".
  m.has_video = m.video_codec != "none" && (HasStr(f, "vcodec") || Str(f, "video_ext") != "none");
  m.has_audio = m.audio_codec != "none";
  if (!m.has_video && !m.has_audio) return std::nullopt;
  return m;
}

// Gives one track per language, in sorted order. A map that is no object leaves langs empty and
// yields no tracks.
std::vector<core::SubtitleTrack> SubtitleTracks(const Json& map, bool automatic) {
  static constexpr std::array<std::string_view, 8> kPreference = {"vtt",  "srt",  "ass",  "ttml",
                                                                  "srv3", "srv2", "srv1", "json3"};
  std::vector<std::string> langs;
  if (map.is_object()) {
    for (const auto& [lang, list] : map.items()) {
      // Skipping empty lists here is what makes front() valid below.
      if (lang != "live_chat" && list.is_array() && !list.empty()) langs.push_back(lang);
    }
  }
  std::sort(langs.begin(), langs.end());
  std::vector<core::SubtitleTrack> out;
  for (const auto& lang : langs) {
    const Json& list = map[lang];
    const Json* chosen = &list.front();
    bool found = false;
    // The outer loop goes by preference, so rank beats position: for json3 followed by vtt, vtt is
    // chosen. If no type matches, the first item stays.
    for (std::string_view ext : kPreference) {
      for (const auto& s : list) {
        if (Str(s, "ext") == ext) {
          chosen = &s;
          found = true;
          break;
        }
      }
      if (found) break;
    }
    out.push_back({.lang = lang,
                   .name = Str(*chosen, "name"),
                   .ext = Str(*chosen, "ext"),
                   .auto_generated = automatic,
                   .url = Str(*chosen, "url")});
  }
  return out;
}

std::vector<HLSFormat> FillFormats(core::MediaInfo& info, const Json& r) {
  // Both List calls return the same array, so the two iterators belong together even when the key
  // is missing.
  std::vector<Json> formats(List(r, "formats").begin(), List(r, "formats").end());
  if (formats.empty() && !Str(r, "format_id").empty()) {
    Json one = Json::object();
    // Neither protocol nor url is copied, so a format built this way adds no HLS entry.
    for (const char* key : {"format_id", "ext", "width", "height", "vcodec", "acodec", "has_drm"}) {
      if (r.contains(key)) one[key] = r.at(key);
    }
    formats.push_back(std::move(one));
  }
  std::vector<HLSFormat> hls;
  bool all_drm = true;
  for (const auto& f : formats) {
    auto m = ConvertFormat(f);
    // A dropped format must not touch the languages or all_drm.
    if (!m) continue;
    std::string protocol = Str(f, "protocol");
    std::string url = Str(f, "url");
    if ((protocol == "m3u8_native" || protocol == "m3u8") && !url.empty() && !m->id.empty()) {
      hls.push_back({.id = m->id, .playlist = url, .manifest = Str(f, "manifest_url")});
    }
    if (m->has_audio && !m->audio_language.empty() &&
        std::find(info.audio_languages.begin(), info.audio_languages.end(), m->audio_language) ==
            info.audio_languages.end()) {
      info.audio_languages.push_back(m->audio_language);
    }
    all_drm = all_drm && m->drm;
    info.formats.push_back(std::move(*m));
  }
  // all_drm starts out true, so without the check for an empty list a page with no formats would
  // count as protected.
  info.drm = !info.formats.empty() && all_drm;
  info.subtitles = SubtitleTracks(Member(r, "subtitles"), false);
  auto automatic = SubtitleTracks(Member(r, "automatic_captions"), true);
  info.subtitles.insert(info.subtitles.end(), automatic.begin(), automatic.end());
  return hls;
}

// Picks the address under which an entry can be opened by itself. An entry's webpage_url equal to
// parent says nothing about which entry is meant, so it comes last.
std::string EntryURL(std::string_view parent, const Json& entry) {
  std::string type = Str(entry, "_type");
  if (type == "url" || type == "url_transparent") {
    return FirstOf({Str(entry, "url"), Str(entry, "webpage_url")});
  }
  std::string webpage = Str(entry, "webpage_url");
  if (!webpage.empty() && webpage != parent) return webpage;
  std::string manifest;
  const Json& formats = List(entry, "formats");
  for (const auto& f : formats) {
    std::string m = Str(f, "manifest_url");
    // A manifest counts only if every format names the same one. With "m1", "m1" the result is
    // "m1"; a missing or different one clears it and ends the search.
    if (m.empty() || (!manifest.empty() && m != manifest)) {
      manifest.clear();
      break;
    }
    manifest = m;
  }
  return FirstOf({manifest, Str(entry, "url"), webpage});
}

// Sorted and without duplicates, so two entries compare equal whatever the order of their formats.
std::vector<std::string> FormatAddresses(const Json& r) {
  std::vector<std::string> out;
  for (const auto& f : List(r, "formats")) {
    if (auto u = Str(f, "url"); !u.empty()) out.push_back(std::move(u));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool SameMedia(std::string_view reference, const Json& a, const Json& b) {
  std::string u = EntryURL(reference, a);
  // An address equal to reference is only the page's own, and accepting it would make unrelated
  // entries look alike. The format addresses decide then, and two empty lists do not count as a
  // match.
  if (!u.empty() && u != reference && u == EntryURL(reference, b)) return true;
  auto fa = FormatAddresses(a);
  return !fa.empty() && fa == FormatAddresses(b);
}

}  // namespace

core::Result<Json> DecodeInfo(std::string_view bytes) {
  std::string_view text = core::TrimSpace(bytes);
  if (text.empty() || text == "null") {
    return core::Fail(
        core::NewError(ErrorKind::kUnsupported, "ytdlp", "yt-dlp returned no media information"));
  }
  // The stream reader stops after the first value; parse() would refuse what follows it.
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  Json page;
  try {
    in >> page;
  } catch (const Json::exception& e) {
    return core::Fail(core::NewError(ErrorKind::kInternal, "ytdlp", "cannot parse yt-dlp output",
                                     core::Error::New(e.what())));
  }
  // Catches a null with other text after it, which the comparison above lets through.
  if (page.is_null()) {
    return core::Fail(
        core::NewError(ErrorKind::kUnsupported, "ytdlp", "yt-dlp returned no media information"));
  }
  return page;
}

Inspection InfoOf(const Json& page) {
  Inspection out;
  out.info = BaseInfo(page);
  std::string type = Str(page, "_type");
  if (type == "playlist" || type == "multi_video") {
    core::PlaylistInfo pl;
    pl.id = Str(page, "id");
    pl.title = Str(page, "title");
    const Json& entries = List(page, "entries");
    // The listing may be partial or the stated count too low, so the larger number is taken.
    pl.count =
        std::max<int64_t>(static_cast<int64_t>(entries.size()), Whole(page, "playlist_count"));
    int64_t index = 0;
    for (const auto& e : entries) {
      pl.entries.push_back({.index = ++index,
                            .id = Str(e, "id"),
                            .title = Str(e, "title"),
                            .url = EntryURL(out.info.webpage_url, e),
                            .duration = Num(e, "duration")});
    }
    out.info.playlist = std::move(pl);
    // Returning here keeps a playlist free of formats and HLS entries, even if the page has some
    // at its top level.
    return out;
  }
  out.hls = FillFormats(out.info, page);
  return out;
}

// Compares each later entry with the first. A lone entry passes without a comparison, and an empty
// list does not pass.
bool OneVideo(const Json& page) {
  const Json& entries = List(page, "entries");
  if (entries.empty()) return false;
  std::string reference = FirstOf({Str(page, "webpage_url"), Str(page, "url")});
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!SameMedia(reference, entries[0], entries[i])) return false;
  }
  return true;
}

std::optional<Inspection> SingleEntry(const Json& page) {
  if (!OneVideo(page)) return std::nullopt;
  const Json& entries = List(page, "entries");
  const Json& first = entries[0];
  Inspection out;
  out.info = BaseInfo(first);
  std::string title = Str(page, "title");
  // A title shared by several parts belongs to the page, so it replaces the first part's. A lone
  // entry keeps its own title unless that is empty.
  if (out.info.title.empty() || (entries.size() > 1 && !title.empty())) out.info.title = title;
  out.info.webpage_url = FirstOf({Str(page, "webpage_url"), out.info.webpage_url});
  out.hls = FillFormats(out.info, first);
  // Flat entries end here; Inspect takes the empty result as the sign to ask for the first item in
  // full.
  if (out.info.formats.empty()) return std::nullopt;
  return out;
}

}  // namespace dovrik::media::ytdlp
