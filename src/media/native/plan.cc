// Selections, codec matching and the plan signature.
#include "media/native/plan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/chars.h"
#include "core/text.h"
#include "core/url.h"
#include "media/internal/names/names.h"

namespace dovrik::media::native {

namespace {

// A requested codec name to the codec-string prefixes that satisfy it.
const std::map<std::string_view, std::vector<std::string_view>>& CodecAliases() {
  // Answers a planner's questions about codecs and subtitle languages, cuts a URL into byte-range
  // segments, and hashes a plan into the signature that ties saved resume state to it.
  // CodecMatches and SplitCodecs both split a codec string at commas and compare lower-cased
  // prefixes, one against the alias table, the other against the fixed prefix lists. Signature
  // writes the tracks out as text, with StripQuery and RangeText for each segment, and digests
  // that. The functions share nothing but constant tables.
  static const auto* table = new std::map<std::string_view, std::vector<std::string_view>>{
      {"avc1", {"avc1", "avc3"}}, {"avc", {"avc1", "avc3"}},
      {"h264", {"avc1", "avc3"}}, {"hevc", {"hvc1", "hev1", "dvh1", "dvhe"}},
      {"h265", {"hvc1", "hev1"}}, {"hvc1", {"hvc1", "hev1"}},
      {"hev1", {"hvc1", "hev1"}}, {"vp9", {"vp09", "vp9"}},
      {"vp09", {"vp09", "vp9"}},  {"vp8", {"vp8"}},
      {"av1", {"av01"}},          {"av01", {"av01"}},
      {"aac", {"mp4a"}},          {"mp4a", {"mp4a"}},
      {"opus", {"opus"}},         {"vorbis", {"vorbis"}},
      {"flac", {"flac", "fLaC"}}, {"ac3", {"ac-3"}},
      {"ac-3", {"ac-3"}},         {"eac3", {"ec-3"}},
      {"ec-3", {"ec-3"}},         {"mp3", {"mp4a.40.34", "mp3"}},
  };
  // The table is built once, on first use, and deliberately not freed, so no destructor can run at
  // exit while another thread still reads it. Keys must be lower case, because CodecMatches lowers
  // the name before the lookup.
  return *table;
}

// Entries must be lower case, as they are compared with lowered text. A video codec absent from
// this list is taken for audio by SplitCodecs.
constexpr std::array<std::string_view, 12> kVideoCodecPrefixes = {
    "avc1", "avc3", "hvc1", "hev1", "dvh1", "dvhe", "vp09", "vp9", "vp8", "av01", "mp4v", "theora"};
constexpr std::array<std::string_view, 3> kSubtitleCodecPrefixes = {"wvtt", "stpp", "tx3g"};

// The pieces are views into s, which must outlive them. Empty pieces are kept, and an empty input
// gives one empty piece, so callers skip those themselves.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = s.find(',', start);
    out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

template <size_t N>
bool HasPrefix(std::string_view lower, const std::array<std::string_view, N>& prefixes) {
  for (std::string_view p : prefixes) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

std::string RangeText(const std::optional<fetch::Range>& r) {
  return r ? fmt::format("{}+{}", r->offset, r->length) : std::string("-");
}

}  // namespace

// "137 + 140+" gives "137" and "140": pieces are trimmed and empty ones dropped. The last round
// sets start to one past the size, which ends the loop.
std::vector<std::string> Selection::FormatIDs() const {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= format_id.size()) {
    size_t end = format_id.find('+', start);
    if (end == std::string::npos) end = format_id.size();
    std::string_view piece =
        core::TrimSpace(std::string_view(format_id).substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

bool Selection::WantsSubtitle(std::string_view lang) const {
  for (const auto& entry : subtitles) {
    if (core::EqualFoldAscii(entry, "all") || names::LangMatches(entry, lang)) return true;
  }
  return false;
}

// An empty wish accepts everything, even an empty codec string. "h264" matches
// "mp4a.40.2,avc1.64001f" through its alias "avc1"; a name without an alias entry serves as its
// own prefix.
bool CodecMatches(std::string_view wanted, std::string_view codecs) {
  const std::string w = core::AsciiLower(core::TrimSpace(wanted));
  if (w.empty()) return true;
  std::vector<std::string> prefixes;
  if (auto it = CodecAliases().find(w); it != CodecAliases().end()) {
    // Aliases are lowered as well, because the table holds "fLaC" and the pieces are compared in
    // lower case.
    for (std::string_view p : it->second) prefixes.push_back(core::AsciiLower(p));
  } else {
    prefixes.push_back(w);
  }
  for (std::string_view piece : SplitComma(codecs)) {
    const std::string c = core::AsciiLower(core::TrimSpace(piece));
    if (c.empty()) continue;
    for (const auto& p : prefixes) {
      if (c.starts_with(p)) return true;
    }
  }
  return false;
}

// Keeps the first codec of each sort in its original case: "avc1.64001F,mp4a.40.2,wvtt" gives
// "avc1.64001F" and "mp4a.40.2". Subtitle codecs are dropped, and whatever is in neither list
// counts as audio.
std::pair<std::string, std::string> SplitCodecs(std::string_view codecs) {
  std::string video, audio;
  for (std::string_view piece : SplitComma(codecs)) {
    piece = core::TrimSpace(piece);
    if (piece.empty()) continue;
    const std::string lower = core::AsciiLower(piece);
    if (HasPrefix(lower, kVideoCodecPrefixes)) {
      if (video.empty()) video = piece;
    } else if (!HasPrefix(lower, kSubtitleCodecPrefixes)) {
      if (audio.empty()) audio = piece;
    }
  }
  return {video, audio};
}

// Makes links that differ only in query or fragment equal, so a query renewed between runs does
// not change the signature. A URL that cannot be parsed is returned as it is.
std::string StripQuery(std::string_view url) {
  auto u = core::ParseURL(url);
  if (!u) return std::string(url);
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  u->raw_fragment.clear();
  return u->String();
}

// Track order, segment count, addresses and ranges all count; title and format do not. Changing
// this text layout changes the signatures, so state saved with the old layout would no longer
// match its plan.
std::string Signature(const Plan& plan) {
  std::string text = plan.engine + "\n";
  auto add_track = [&text](const Track& t) {
    text += fmt::format("{}|{}|{}|{}", t.id, t.type, t.container, t.segments.size());
    // The chosen variant or representation: another selection never resumes this one's state.
    if (!t.source.empty()) text += "|" + t.source;
    text += "\n";
    if (t.init)
      text += fmt::format("init {} {}\n", StripQuery(t.init->url), RangeText(t.init->range));
    for (const auto& s : t.segments) {
      // The range is needed because the segments made by Pieces share one URL and differ only
      // there.
      text += fmt::format("{} {}\n", StripQuery(s.url), RangeText(s.range));
    }
  };
  for (const auto& t : plan.tracks) add_track(t);
  for (const auto& t : plan.subtitles) add_track(t);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  // Half of the SHA-256 digest is kept: 16 bytes, written as 32 hex digits.
  return core::HexLower(
      std::string_view(reinterpret_cast<const char*>(digest), std::min<unsigned int>(len, 16)));
}

std::vector<Segment> Pieces(std::string_view url, int64_t size, bool ranged) {
  std::vector<Segment> out;
  if (ranged && size > kPiece) {
    // Rounds up without adding to size, which could overflow: a size of 2 * kPiece + 1 gives 3
    // pieces, the last one byte long.
    out.reserve(static_cast<size_t>((size - 1) / kPiece + 1));
    for (int64_t off = 0; off < size; off += kPiece) {
      out.push_back(Segment{.url = std::string(url),
                            .range = fetch::Range{off, std::min(kPiece, size - off)}});
    }
    return out;
  }
  Segment one{.url = std::string(url)};
  // A size of zero or less gives a segment without a range. A known size sets one even when ranged
  // is false.
  if (size > 0) one.range = fetch::Range{0, size};
  out.push_back(std::move(one));
  return out;
}

// The index keeps ids apart when two subtitles share a language, as in "sub-en-0" and "sub-en-1".
// Resume state is keyed by track id, so ids must be distinct.
std::string SubtitleID(std::string_view lang, int64_t index) {
  const std::string primary = names::PrimaryLang(lang);
  return fmt::format("sub-{}-{}", primary.empty() ? "und" : primary, index);
}

core::Error RefusalError(core::ErrorKind kind, std::string message) {
  auto te = core::NewError(kind, "probe", std::move(message));
  // Overrides whatever NewError chose for the kind, so a refusal is not marked as worth retrying.
  te->retryable = false;
  return te;
}

core::Error DRMRefusalError() {
  return RefusalError(core::ErrorKind::kDRMProtected,
                      "protected content (DRM) cannot be downloaded");
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

int64_t RateSize(double seconds, int64_t bits_per_second) {
  // Written as a negation so that NaN also gives 0. Otherwise 10 s at 1000000 bits per second
  // gives 1250000 bytes.
  if (!(seconds > 0) || bits_per_second <= 0) return 0;
  const double bytes = seconds * static_cast<double>(bits_per_second) / 8;
  // 2^63 is the first double past int64.
  if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0) {
    // Casting a double outside the int64 range is undefined behaviour, so such sizes are capped
    // first.
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(bytes);
}

}  // namespace dovrik::media::native
