/*
 * Turns a media task's options into the strings yt-dlp takes, refusing input that could change the
 * meaning of a filter or template. A template passes ValidateTemplate before MarkFolders, since
 * the mark is itself a control character that validation refuses. BoundTemplate splits a template
 * at its separators and has BoundComponent share out the bytes of each piece. FormatSelector joins
 * the codec and language filters with an exclusion filter that the caller passes in, usually built
 * by ExcludeFilter. The shared patterns and the weight table are built on first use and only read
 * afterwards.
 */
#include "media/ytdlp/formats.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/media_template.h"
#include "core/text.h"

namespace dovrik::media::ytdlp {

namespace {

using core::ErrorKind;

// The limits count bytes, not characters, except kMaxExcluded, which counts ids.
constexpr size_t kMaxTemplate = 512;
constexpr int kMaxName = 255;
constexpr int kNameReserve = 40;  // room yt-dlp needs beyond the fields (".f137", ".part", ...)
// The floor for one field's share, used even when the fixed text has eaten the whole budget.
constexpr int kMinAllowance = 16;
constexpr size_t kMaxExcluded = 64;
constexpr size_t kMaxFormatId = 256;
constexpr size_t kMaxSelector = 512;

// yt-dlp reads "TYPE:template" as a template for another kind of output. Case is ignored and
// blanks may precede the colon, so "SubTitle  :x" matches, while "%(chapter)s" does not, as the
// type must stand at the very start.
const RE2& OutputTypePrefix() {
  static const RE2 re(
      "^(?i)(subtitle|thumbnail|description|annotation|infojson|link|pl_thumbnail|pl_description|"
      "pl_infojson|chapter|pl_video|default)\\s*:");
  return re;
}
// Brackets, quotes, blanks and operators are left out, so a name that matches can stand unquoted
// in a filter without ending it.
const RE2& FreeCodec() {
  static const RE2 re("^[A-Za-z0-9._-]{1,32}$");
  return re;
}
// Two or three letters, then optional subtags: "pt-BR" matches, "english" and "en-" do not.
const RE2& LanguageCode() {
  static const RE2 re("^[A-Za-z]{2,3}([-_][A-Za-z0-9]{1,8})*$");
  return re;
}

// The field's share relative to the others in its component. 0 means the field is left as written
// and counted as fixed text, as happens with "ext" and "height".
int FieldWeight(std::string_view field) {
  static const std::map<std::string_view, int> kWeights = {
      {"title", 3},        {"fulltitle", 3},      {"alt_title", 2},   {"id", 1},
      {"display_id", 1},   {"uploader", 1},       {"uploader_id", 1}, {"channel", 1},
      {"channel_id", 1},   {"creator", 1},        {"artist", 1},      {"album", 1},
      {"album_artist", 1}, {"track", 1},          {"composer", 1},    {"genre", 1},
      {"playlist", 1},     {"playlist_title", 1}, {"playlist_id", 1}, {"series", 1},
      {"season", 1},       {"episode", 1},        {"chapter", 1},     {"webpage_url_basename", 1},
      {"description", 1},  {"location", 1}};
  auto it = kWeights.find(field);
  return it == kWeights.end() ? 0 : it->second;
}

core::Error BadTemplateError(std::string_view reason) {
  return core::NewError(ErrorKind::kUnsafePath, "probe",
                        fmt::format("invalid media file name template: {}", reason));
}

bool HasControl(std::string_view s) {
  // Bytes below 0x20 and DEL; bytes of multi-byte characters are all 0x80 or above.
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Control characters of U+0000-U+001F and U+007F-U+009F, or invalid UTF-8.
bool WritableInFilter(std::string_view id) {
  for (size_t i = 0; i < id.size();) {
    char32_t r;
    size_t n = core::DecodeRune(id, i, r);
    // A length of 0 must end the loop here, because adding it to i would never advance.
    if (n == 0 || r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
    i += n;
  }
  return true;
}

std::string Escape(std::string_view id) {
  std::string out;
  for (char c : id) {
    // The backslash is escaped as well as the quote; otherwise an id ending in a backslash would
    // escape the filter's closing quote.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

core::Result<std::string> ValidateTemplate(std::string_view tmpl) {
  std::string_view t = core::TrimUnicodeSpace(tmpl);
  if (t.empty()) return std::string(kDefaultTemplate);
  if (t.size() > kMaxTemplate) return core::Fail(BadTemplateError("too long"));
  if (HasControl(t)) return core::Fail(BadTemplateError("control characters are not allowed"));
  if (RE2::PartialMatch(t, OutputTypePrefix())) {
    return core::Fail(BadTemplateError("output type prefixes are not allowed"));
  }
  if (core::MediaTemplateIsAbsolute(t)) {
    return core::Fail(BadTemplateError("absolute paths are not allowed"));
  }
  if (core::MediaTemplateClimbs(t)) return core::Fail(BadTemplateError("'..' is not allowed"));
  std::string out(t);
  // The length was checked before this, so a template of 512 bytes can grow to 520. A "%(ext)" in
  // a folder's name also counts as naming the extension.
  if (out.find("%(ext)") == std::string::npos) out += ".%(ext)s";
  return out;
}

// Works in two passes: the first finds the fields to bound and sums their weights, the second
// copies the text and rewrites those fields. Two passes are needed because no share is known until
// all weights and the length of the fixed text are.
std::string BoundComponent(std::string_view c, int limit) {
  struct Placeholder {
    size_t pos, len;
    int weight;
  };
  std::vector<Placeholder> found;
  int sum = 0;
  size_t total = 0;
  for (size_t i = 0; i + 1 < c.size();) {
    // "%%" is a literal percent sign, so both bytes are skipped and the "(title)s" in "%%(title)s"
    // is not taken for a field.
    if (c[i] == '%' && c[i + 1] == '%') {
      i += 2;
      continue;
    }
    if (c[i] == '%' && c[i + 1] == '(') {
      size_t close = c.find(')', i + 2);
      if (close == std::string_view::npos) break;
      int weight = FieldWeight(c.substr(i + 2, close - i - 2));
      // Only a plain "s" right after the parenthesis qualifies; "%(title).20s" keeps its own
      // precision and "%(id)d" its number format.
      if (weight > 0 && close + 1 < c.size() && c[close + 1] == 's') {
        size_t len = close + 2 - i;
        found.push_back({i, len, weight});
        sum += weight;
        total += len;
      }
      i = close + 1;
      continue;
    }
    ++i;
  }
  if (found.empty()) return std::string(c);
  // For the default template at 200, the fixed text is 11 bytes, "%(ext)s" among them, so the
  // budget is 200 - 11 - 40 = 149. Title gets 3 * 149 / 4 = 111 and id 149 / 4 = 37. The signed
  // type matters, as long fixed text makes the budget negative.
  int64_t budget =
      static_cast<int64_t>(limit) - static_cast<int64_t>(c.size() - total) - kNameReserve;
  std::string out;
  size_t copied = 0;
  for (const auto& p : found) {
    int64_t allowance = std::max<int64_t>(p.weight * budget / sum, kMinAllowance);
    out.append(c.substr(copied, p.pos - copied));
    // Drops the final "s", which the byte precision ".NB" replaces.
    out.append(c.substr(p.pos, p.len - 1));
    out += fmt::format(".{}B", allowance);
    copied = p.pos + p.len;
  }
  out.append(c.substr(copied));
  return out;
}

std::string BoundTemplate(std::string_view tmpl, int max) {
  int limit = max >= 1 && max <= kMaxName ? max : kMaxName;
  std::string out;
  // The limit applies to each component by itself, and the separators are copied as they were.
  // With "<=" a trailing separator leads to one more, empty component, which adds nothing.
  for (size_t start = 0; start <= tmpl.size();) {
    size_t end = tmpl.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = tmpl.size();
    out += BoundComponent(tmpl.substr(start, end - start), limit);
    if (end < tmpl.size()) out += tmpl[end];
    start = end + 1;
  }
  return out;
}

std::string MarkFolders(std::string_view tmpl) {
  std::vector<std::string_view> parts = core::MediaTemplateComponents(tmpl);
  std::erase_if(parts, [](std::string_view c) { return c.empty(); });
  // Counted after the empty components are gone, so "a/" has no folder and comes back with its
  // slash.
  if (parts.size() < 2) return std::string(tmpl);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i + 1 < parts.size()) out += kFolderMark;
    out.append(parts[i]);
    if (i + 1 < parts.size()) out += '/';
  }
  return out;
}

// Known names are compared trimmed and in lower case, and each family maps to the prefixes its
// formats report, so "h264" becomes a test for "avc".
core::Result<std::string> VideoCodecFilter(std::string_view codec) {
  std::string v = core::AsciiLower(core::TrimUnicodeSpace(codec));
  if (v.empty()) return std::string();
  if (v == "avc" || v == "avc1" || v == "avc3" || v == "h264") return std::string("[vcodec^=avc]");
  if (v == "hevc" || v == "hvc1" || v == "hev1" || v == "h265") {
    return std::string("[vcodec~='^(hevc|hvc1|hev1|h265)']");
  }
  if (v == "vp9" || v == "vp09") return std::string("[vcodec~='^vp0?9']");
  if (v == "vp8") return std::string("[vcodec^=vp8]");
  if (v == "av1" || v == "av01") return std::string("[vcodec^=av01]");
  // The free name is tested and written as given, not trimmed or lowered: " vp10" is refused for
  // its blank, and "VP10" keeps its capitals.
  if (RE2::FullMatch(codec, FreeCodec())) return fmt::format("[vcodec^={}]", codec);
  return core::Fail(core::InvalidError("media.videoCodec", "invalid video codec"));
}

core::Result<std::string> AudioCodecFilter(std::string_view codec) {
  std::string a = core::AsciiLower(core::TrimUnicodeSpace(codec));
  if (a.empty()) return std::string();
  if (a == "aac" || a == "m4a" || a == "mp4a") return std::string("[acodec^=mp4a]");
  if (a == "mp3") return std::string("[acodec^=mp3]");
  if (a == "ac3" || a == "ac-3") return std::string("[acodec^=ac-3]");
  if (a == "eac3" || a == "ec-3") return std::string("[acodec^=ec-3]");
  if (a == "flac" || a == "opus" || a == "vorbis") return fmt::format("[acodec^={}]", a);
  if (RE2::FullMatch(codec, FreeCodec())) return fmt::format("[acodec^={}]", codec);
  return core::Fail(core::InvalidError("media.audioCodec", "invalid audio codec"));
}

// "^=" tests a prefix, so "en" also takes formats marked "en-US".
core::Result<std::string> LangFilter(std::string_view lang) {
  std::string_view l = core::TrimUnicodeSpace(lang);
  if (l.empty()) return std::string();
  if (!RE2::FullMatch(l, LanguageCode())) {
    return core::Fail(core::InvalidError("media.audioLanguage", "invalid language code"));
  }
  return fmt::format("[language^={}]", l);
}

core::Result<std::string> ExcludeFilter(const std::vector<std::string>& ids) {
  // Duplicates count too, since the ids are not compared with each other.
  if (ids.size() > kMaxExcluded) {
    return core::Fail(core::InvalidError("media.formatId", "too many formats to leave out"));
  }
  std::string out;
  for (const auto& id : ids) {
    if (id.empty() || id.size() > kMaxFormatId || !WritableInFilter(id)) {
      return core::Fail(
          core::InvalidError("media.formatId", "a format id cannot be written in a format filter"));
    }
    // Filters in a row must all hold, so a format has to differ from every id.
    out += fmt::format("[format_id!='{}']", Escape(id));
  }
  return out;
}

// An explicit id returns early, and x and the other options then play no part. Otherwise all three
// filters are checked before any alternative is built, so a bad video codec is an error even for
// audio only.
core::Result<std::string> FormatSelector(bool have_ffmpeg, std::string_view x,
                                         const core::MediaOptions& o) {
  std::string_view id = core::TrimUnicodeSpace(o.format_id);
  if (!id.empty()) {
    if (id.size() > kMaxSelector ||
        id.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return core::Fail(core::InvalidError("media.formatId", "invalid format selector"));
    }
    if (!have_ffmpeg && id.find('+') != std::string_view::npos) {
      return core::Fail(core::NewError(
          ErrorKind::kToolMissing, "postprocess",
          fmt::format("ffmpeg is required to merge the requested formats ({}); install FFmpeg or "
                      "set media.ffmpegPath",
                      id)));
    }
    return std::string(id);
  }
  std::string base(x);
  std::string height = o.max_height > 0 ? fmt::format("{}[height<={}]", base, o.max_height) : base;
  auto vcodec = VideoCodecFilter(o.video_codec);
  if (!vcodec.has_value()) return core::Fail(vcodec.error());
  auto acodec = AudioCodecFilter(o.audio_codec);
  if (!acodec.has_value()) return core::Fail(acodec.error());
  auto lang_filter = LangFilter(o.audio_language);
  if (!lang_filter.has_value()) return core::Fail(lang_filter.error());
  std::string base_lang = base + *lang_filter;

  std::vector<std::string> alts;
  // Unset options make several alternatives equal; only the first is kept, which preserves the
  // order of preference.
  auto add = [&](std::string alt) {
    if (std::find(alts.begin(), alts.end(), alt) == alts.end()) alts.push_back(std::move(alt));
  };
  if (o.audio_only) {
    // The codec is given up first, then the language; "b", a format that may carry video too,
    // comes after the audio-only ones.
    add("ba" + base_lang + *acodec);
    add("ba" + base_lang);
    add("ba" + base);
    add("b" + base_lang);
    add("b" + base);
  } else if (have_ffmpeg) {
    // Codecs that fit WebM are preferred only when the options name none, so they cannot override
    // a codec that was asked for.
    if (core::EqualFoldAscii(o.container, "webm") && vcodec->empty() && acodec->empty()) {
      add("bv*" + height + "[vcodec~='^(vp0?[89]|av01)']+ba" + base_lang +
          "[acodec~='^(opus|vorbis)']");
    }
    // Wishes are dropped step by step: audio codec, video codec, language, separate streams, and
    // at last the height limit.
    add("bv*" + height + *vcodec + "+ba" + base_lang + *acodec);
    add("bv*" + height + *vcodec + "+ba" + base_lang);
    add("bv*" + height + "+ba" + base_lang);
    add("bv*" + height + "+ba" + base);
    add("b" + height);
    add("bv*" + base + "+ba" + base);
    add("b" + base);
  } else {
    // "b" picks a single file with both sound and picture, so nothing has to be merged.
    add("b" + height + *vcodec);
    add("b" + height);
    add("b" + base);
  }
  std::string out;
  for (const auto& a : alts) {
    if (!out.empty()) out += '/';
    out += a;
  }
  return out;
}

std::string FormatSort(const core::MediaOptions& o) {
  if (o.audio_only || !core::TrimUnicodeSpace(o.format_id).empty() ||
      !core::TrimUnicodeSpace(o.video_codec).empty() || core::EqualFoldAscii(o.container, "webm")) {
    return {};
  }
  return "lang,quality,res,fps,vcodec:h264";
}

core::Result<std::string> SubLangs(const std::vector<std::string>& langs) {
  std::string out;
  for (const auto& raw : langs) {
    std::string_view l = core::TrimUnicodeSpace(raw);
    if (l.empty()) continue;
    // Returns at once, so entries after "all" are not checked, while a bad one before it is still
    // an error.
    if (core::EqualFoldAscii(l, "all")) return std::string("all,-live_chat");
    if (!RE2::FullMatch(l, LanguageCode())) {
      return core::Fail(
          core::InvalidError("media.subtitles", "invalid subtitle language {}", core::Quote(l)));
    }
    if (!out.empty()) out += ',';
    for (char c : l) {
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    // yt-dlp matches each entry as a regular expression, so "en.*" also takes "en-US".
    out += ".*";
  }
  return out;
}

}  // namespace dovrik::media::ytdlp
