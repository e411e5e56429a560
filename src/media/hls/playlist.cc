// HLS playlist parsing: lines, attribute lists, references, keys, master and media playlists.
#include "media/hls/playlist.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "media/fetch/resolver.h"
#include "media/native/plan.h"

namespace dovrik::media::hls {

namespace {

constexpr size_t kMaxLine = 1 << 20;

core::Error InvalidError(std::string_view detail) {
  return native::RefusalError(core::ErrorKind::kUnsupported,
                              fmt::format("invalid HLS playlist: {}", detail));
}

// ASCII upper case: attribute names, methods and enumerated values are ASCII tokens.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Get(const std::map<std::string, std::string>& attrs, const char* name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? std::string() : it->second;
}

// A decimal integer of at least 0 and nothing else.
std::optional<int64_t> Decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// A plain decimal number ("12", "9.009", ".5"): no sign, exponent, hex, "nan" or "inf", which a
// general float reader would take from outside text.
std::optional<double> DecimalFloat(std::string_view s) {
  bool digits = false, dot = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

int64_t DescriptiveInt(std::string_view s) { return Decimal(core::TrimSpace(s)).value_or(0); }

int ClampedInt(std::string_view s) {
  return static_cast<int>(std::min<int64_t>(DescriptiveInt(s), std::numeric_limits<int>::max()));
}

std::string QuoteForMessage(std::string_view text) {
  return core::Quote(text.substr(0, std::min<size_t>(text.size(), 80)));
}

// Segment references resolved against the playlist's URL; a bad one is an invalid playlist.
class Resolver {
 public:
  explicit Resolver(const std::optional<core::URL>& base) : join_(base) {}

  core::Result<std::string> operator()(std::string_view ref) const {
    auto u = join_(ref);
    if (!u) return core::Fail(InvalidError("bad URI " + QuoteForMessage(core::TrimSpace(ref))));
    return std::move(*u);
  }

 private:
  fetch::Resolver join_;
};

struct ByteRange {
  int64_t length = 0;
  int64_t offset = 0;
  bool has_offset = false;
};

std::optional<ByteRange> ParseByteRange(std::string_view text) {
  text = core::TrimSpace(text);
  ByteRange br;
  size_t at = text.find('@');
  auto len = Decimal(text.substr(0, at));
  if (!len) return std::nullopt;
  br.length = *len;
  if (at != std::string_view::npos) {
    auto off = Decimal(text.substr(at + 1));
    if (!off) return std::nullopt;
    br.offset = *off;
    br.has_offset = true;
  }
  return br;
}

core::Result<Key> ParseKey(std::string_view text, const Resolver& resolve) {
  const auto attrs = ParseAttrs(text);
  Key k;
  k.method = Upper(Get(attrs, "METHOD"));
  k.key_format = Get(attrs, "KEYFORMAT");
  k.key_format_versions = Get(attrs, "KEYFORMATVERSIONS");
  if (attrs.contains("URI")) {
    auto u = resolve(Get(attrs, "URI"));
    if (!u) return core::Fail(u.error());
    k.uri = std::move(*u);
  }
  if (std::string iv = Get(attrs, "IV"); !iv.empty()) {
    auto b = ParseIV(iv);
    if (!b) return core::Fail(b.error());
    k.iv = std::move(*b);
  }
  return k;
}

// The value of a tag line ("#EXT-X-KEY:..." for name "#EXT-X-KEY"), or nothing.
std::optional<std::string_view> TagValue(std::string_view line, std::string_view name) {
  if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
    return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

// The non-blank lines of a playlist, trimmed, read in place.
class Lines {
 public:
  explicit Lines(std::string_view data) : data_(data) {}

  // The next line; nothing at the end or at a line over the limit (then TooLong tells).
  std::optional<std::string_view> Next() {
    while (pos_ < data_.size()) {
      size_t end = data_.find('\n', pos_);
      if (end == std::string_view::npos) end = data_.size();
      if (end - pos_ > kMaxLine) {
        too_long_ = true;
        pos_ = data_.size();
        return std::nullopt;
      }
      std::string_view line = core::TrimSpace(data_.substr(pos_, end - pos_));
      pos_ = end + 1;
      if (!line.empty()) return line;
    }
    return std::nullopt;
  }

  bool TooLongError() const { return too_long_; }

  // Reads the rest: whether a line starts a variant. An over-long line stops the reading.
  bool RestHasVariant() {
    bool variant = false;
    while (auto line = Next()) variant = variant || line->starts_with("#EXT-X-STREAM-INF");
    return variant;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  bool too_long_ = false;
};

core::Error TooLongError() {
  return InvalidError(fmt::format("line longer than {} bytes", kMaxLine));
}

// Lines begins after the header.
core::Result<MasterPlaylist> ParseMaster(Lines& lines, const Resolver& resolve) {
  MasterPlaylist m;
  std::optional<Variant> pending;
  while (auto next = lines.Next()) {
    std::string_view line = *next;
    if (auto v = TagValue(line, "#EXT-X-STREAM-INF")) {
      const auto a = ParseAttrs(*v);
      Variant var;
      var.index = static_cast<int>(m.variants.size());
      var.bandwidth = DescriptiveInt(Get(a, "BANDWIDTH"));
      var.average_bandwidth = DescriptiveInt(Get(a, "AVERAGE-BANDWIDTH"));
      const std::string res = Get(a, "RESOLUTION");
      if (size_t x = res.find('x'); x != std::string::npos) {
        var.width = ClampedInt(std::string_view(res).substr(0, x));
        var.height = ClampedInt(std::string_view(res).substr(x + 1));
      }
      var.codecs = Get(a, "CODECS");
      var.frame_rate = DecimalFloat(core::TrimSpace(Get(a, "FRAME-RATE"))).value_or(0);
      var.audio = Get(a, "AUDIO");
      var.subtitles = Get(a, "SUBTITLES");
      var.video = Get(a, "VIDEO");
      pending = std::move(var);
    } else if (auto v = TagValue(line, "#EXT-X-MEDIA")) {
      const auto a = ParseAttrs(*v);
      Rendition r;
      r.index = static_cast<int>(m.renditions.size());
      r.type = Upper(Get(a, "TYPE"));
      r.group_id = Get(a, "GROUP-ID");
      r.language = Get(a, "LANGUAGE");
      r.name = Get(a, "NAME");
      if (a.contains("URI")) {
        auto u = resolve(Get(a, "URI"));
        if (!u) return core::Fail(u.error());
        r.uri = std::move(*u);
      }
      r.is_default = core::EqualFoldAscii(Get(a, "DEFAULT"), "YES");
      r.autoselect = core::EqualFoldAscii(Get(a, "AUTOSELECT"), "YES");
      r.channels = Get(a, "CHANNELS");
      m.renditions.push_back(std::move(r));
    } else if (auto v = TagValue(line, "#EXT-X-SESSION-KEY")) {
      auto k = ParseKey(*v, resolve);
      if (!k) return core::Fail(k.error());
      m.session_keys.push_back(std::move(*k));
    } else if (!line.starts_with('#') && pending) {
      auto u = resolve(line);
      if (!u) return core::Fail(u.error());
      pending->uri = std::move(*u);
      m.variants.push_back(std::move(*pending));
      pending.reset();
    }
  }
  if (lines.TooLongError()) return core::Fail(TooLongError());
  if (m.variants.empty()) return core::Fail(InvalidError("master playlist without variants"));
  return m;
}

// The offset a byte range without one continues from: the end of the latest ranged segment of
// the same URI. Usually that is the previous ranged segment; a table of every URI is built only
// when a playlist interleaves files.
class RangeOffsets {
 public:
  int64_t Next(const std::vector<Segment>& segments, const std::string& uri) {
    if (last_ && segments[*last_].uri == uri) return End(segments[*last_]);
    if (!table_) {
      table_.emplace();
      for (const Segment& s : segments) {
        if (s.range) (*table_)[s.uri] = End(s);
      }
    }
    auto it = table_->find(uri);
    return it == table_->end() ? 0 : it->second;
  }

  // After segments.back() was given a range.
  void Added(const std::vector<Segment>& segments) {
    last_ = segments.size() - 1;
    if (table_) (*table_)[segments.back().uri] = End(segments.back());
  }

 private:
  static int64_t End(const Segment& s) { return s.range->offset + s.range->length; }

  std::optional<size_t> last_;
  std::optional<std::unordered_map<std::string, int64_t>> table_;
};

// Reads a media playlist from after its header. Stops, with no error, at a variant line, which
// makes the playlist a master: master says so.
core::Result<MediaPlaylist> ParseMedia(Lines& lines, const Resolver& resolve, bool& master,
                                       size_t expected_segments) {
  MediaPlaylist m;
  m.segments.reserve(expected_segments);
  // A plain pair rather than an optional: g++ -O3 takes the optional's value for uninitialized.
  double duration = 0;
  bool have_duration = false;
  std::optional<ByteRange> range;
  bool discontinuity = false, gap = false, key_tag_since_segment = false;
  // The keys in force are summed up as they come (the first usable one, whether any is
  // protected), so a run of many key tags costs one look at each.
  std::shared_ptr<const Key> usable;
  bool in_force_protected = false;
  std::shared_ptr<const Map> map;
  int64_t sequence = 0;
  RangeOffsets offsets;

  while (auto next = lines.Next()) {
    std::string_view line = *next;
    if (line.starts_with("#EXT-X-STREAM-INF")) {
      master = true;
      return m;
    }
    if (auto v = TagValue(line, "#EXTINF")) {
      std::string_view d = core::TrimSpace(v->substr(0, v->find(',')));
      auto secs = DecimalFloat(d);
      if (!secs) return core::Fail(InvalidError("bad EXTINF duration"));
      duration = *secs;
      have_duration = true;
    } else if (!line.starts_with('#')) {
      if (!have_duration) return core::Fail(InvalidError("segment without EXTINF"));
      auto u = resolve(line);
      if (!u) return core::Fail(u.error());
      Segment& seg = m.segments.emplace_back();
      seg.uri = std::move(*u);
      seg.duration = duration;
      if (range) {
        const int64_t offset =
            range->has_offset ? range->offset : offsets.Next(m.segments, seg.uri);
        if (offset > std::numeric_limits<int64_t>::max() - range->length) {
          return core::Fail(InvalidError("bad EXT-X-BYTERANGE"));
        }
        seg.range = fetch::Range{offset, range->length};
        offsets.Added(m.segments);
      }
      seg.key = usable;
      seg.is_protected = in_force_protected;
      seg.map = map;
      seg.discontinuity = discontinuity;
      seg.gap = gap;
      seg.sequence = sequence++;
      have_duration = false;
      range.reset();
      discontinuity = gap = key_tag_since_segment = false;
    } else if (auto v = TagValue(line, "#EXT-X-BYTERANGE")) {
      range = ParseByteRange(*v);
      if (!range) return core::Fail(InvalidError("bad EXT-X-BYTERANGE"));
    } else if (auto v = TagValue(line, "#EXT-X-TARGETDURATION")) {
      m.target_duration = DecimalFloat(core::TrimSpace(*v)).value_or(0);
    } else if (auto v = TagValue(line, "#EXT-X-MEDIA-SEQUENCE")) {
      auto n = Decimal(core::TrimSpace(*v));
      if (!n) return core::Fail(InvalidError("bad EXT-X-MEDIA-SEQUENCE"));
      m.media_sequence = sequence = *n;
    } else if (auto v = TagValue(line, "#EXT-X-VERSION")) {
      m.version = ClampedInt(*v);
    } else if (auto v = TagValue(line, "#EXT-X-PLAYLIST-TYPE")) {
      m.playlist_type = Upper(core::TrimSpace(*v));
    } else if (line == "#EXT-X-ENDLIST") {
      m.end_list = true;
    } else if (line == "#EXT-X-I-FRAMES-ONLY") {
      m.iframes_only = true;
    } else if (line == "#EXT-X-DISCONTINUITY") {
      discontinuity = true;
    } else if (line == "#EXT-X-GAP") {
      gap = true;
    } else if (auto v = TagValue(line, "#EXT-X-KEY")) {
      auto k = ParseKey(*v, resolve);
      if (!k) return core::Fail(k.error());
      m.keys.push_back(*k);
      // Consecutive key tags (one per KEYFORMAT) hold together; the first after a segment
      // replaces them all.
      if (!key_tag_since_segment) {
        usable.reset();
        in_force_protected = false;
      }
      key_tag_since_segment = true;
      if (k->method != "NONE") {
        const bool is_protected = k->Protected();
        if (!usable && k->method == "AES-128" && !is_protected) {
          usable = std::make_shared<const Key>(std::move(*k));
        }
        in_force_protected = in_force_protected || is_protected;
      }
    } else if (auto v = TagValue(line, "#EXT-X-MAP")) {
      const auto a = ParseAttrs(*v);
      if (!a.contains("URI")) return core::Fail(InvalidError("EXT-X-MAP without URI"));
      auto u = resolve(Get(a, "URI"));
      if (!u) return core::Fail(u.error());
      Map mp{.uri = std::move(*u), .range = std::nullopt, .key = std::nullopt};
      if (usable) mp.key = *usable;
      if (std::string br = Get(a, "BYTERANGE"); !br.empty()) {
        auto r = ParseByteRange(br);
        if (!r) return core::Fail(InvalidError("bad EXT-X-MAP BYTERANGE"));
        if (r->offset > std::numeric_limits<int64_t>::max() - r->length) {
          return core::Fail(InvalidError("bad EXT-X-MAP BYTERANGE"));
        }
        mp.range = fetch::Range{r->has_offset ? r->offset : 0, r->length};
      }
      map = std::make_shared<const Map>(std::move(mp));
    }
  }
  if (lines.TooLongError()) return core::Fail(TooLongError());
  return m;
}

// An upper bound of the segment count, each needing an EXTINF tag: reserving it keeps the segment
// array from regrowing, which would hold the old and the new array at once. Pages never written
// stay unmapped.
size_t CountExtinf(std::string_view data) {
  size_t n = 0;
  for (size_t at = data.find("#EXTINF"); at != std::string_view::npos;
       at = data.find("#EXTINF", at + 7)) {
    ++n;
  }
  return n;
}

}  // namespace

bool Key::Protected() const {
  const std::string m = Upper(method);
  if (m.empty() || m == "NONE") return false;
  if (m != "AES-128") return true;
  if (!key_format.empty() && !core::EqualFoldAscii(key_format, "identity")) return true;
  return core::AsciiLower(uri).starts_with("skd:");
}

std::map<std::string, std::string> ParseAttrs(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) break;
    std::string name = Upper(core::TrimSpace(text.substr(0, eq)));
    std::string_view rest = text.substr(eq + 1);
    if (rest.starts_with('"')) {
      size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) {
        out[name] = std::string(rest.substr(1));
        break;
      }
      out[name] = std::string(rest.substr(1, close - 1));
      size_t comma = rest.find(',', close + 1);
      if (comma == std::string_view::npos) break;
      text = rest.substr(comma + 1);
    } else {
      size_t comma = rest.find(',');
      out[name] = std::string(core::TrimSpace(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      text = rest.substr(comma + 1);
    }
  }
  return out;
}

core::Result<std::string> ParseIV(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with("0X")) text.remove_prefix(2);
  std::string hex = text.size() % 2 ? "0" + std::string(text) : std::string(text);
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || p != hex.data() + i + 2) return core::Fail(InvalidError("bad IV"));
    bytes += static_cast<char>(v);
  }
  if (bytes.empty() || bytes.size() > 16) return core::Fail(InvalidError("bad IV"));
  return std::string(16 - bytes.size(), '\0') + bytes;
}

core::Result<Playlist> Parse(std::string_view data, const std::optional<core::URL>& base) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  // An over-long line anywhere is the first failure, before the header and the content.
  Lines lines(data);
  auto header = lines.Next();
  if (!header || !header->starts_with("#EXTM3U")) {
    lines.RestHasVariant();
    return core::Fail(lines.TooLongError() ? TooLongError()
                                           : InvalidError("missing #EXTM3U header"));
  }
  const Resolver resolve(base);
  const Lines after_header = lines;
  bool master = false;
  auto media = ParseMedia(lines, resolve, master, CountExtinf(data));
  if (!media) {
    // A failure of the media reading does not count when a later variant line makes the
    // playlist a master, or a later line is over-long.
    master = lines.RestHasVariant();
    if (lines.TooLongError()) return core::Fail(TooLongError());
    if (!master) return core::Fail(media.error());
  }
  Playlist pl;
  if (master) {
    Lines again = after_header;
    auto m = ParseMaster(again, resolve);
    if (!m) {
      if (!again.TooLongError()) again.RestHasVariant();
      return core::Fail(again.TooLongError() ? TooLongError() : m.error());
    }
    pl.master = std::move(*m);
  } else {
    pl.media = std::move(*media);
  }
  return pl;
}

}  // namespace dovrik::media::hls
