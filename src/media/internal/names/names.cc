/*
 * Turns media titles into file names and language tags into three-letter codes. A title has its
 * special characters replaced, its white space collapsed and its edges trimmed before the security
 * sanitizer applies the length limit; FileName builds on that and reserves room for the extension.
 * Language tags are first cut to a lower-case primary subtag, which is then looked up in a sorted
 * table, and LangMatches compares two tags through both forms. The functions share no mutable
 * state, and unusable input yields a fallback value: "media", "und", an empty string or false.
 */
#include "media/internal/names/names.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"
#include "security/safe_path.h"

namespace dovrik::media::names {

namespace {

constexpr int kDefaultMax = 200;
constexpr int kMaxExtension = 16;
constexpr int kMinStem = 8;

// ISO 639-1 to ISO 639-2/T, sorted by the two-letter code for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 82> kLang3 = {{
    {"af", "afr"}, {"am", "amh"}, {"ar", "ara"}, {"az", "aze"}, {"be", "bel"}, {"bg", "bul"},
    {"bn", "ben"}, {"bs", "bos"}, {"ca", "cat"}, {"cs", "ces"}, {"cy", "cym"}, {"da", "dan"},
    {"de", "deu"}, {"el", "ell"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"et", "est"},
    {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"}, {"fr", "fra"}, {"ga", "gle"}, {"gl", "glg"},
    {"gu", "guj"}, {"ha", "hau"}, {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"},
    {"hy", "hye"}, {"id", "ind"}, {"is", "isl"}, {"it", "ita"}, {"ja", "jpn"}, {"ka", "kat"},
    {"kk", "kaz"}, {"km", "khm"}, {"kn", "kan"}, {"ko", "kor"}, {"la", "lat"}, {"lo", "lao"},
    {"lt", "lit"}, {"lv", "lav"}, {"mk", "mkd"}, {"ml", "mal"}, {"mn", "mon"}, {"mr", "mar"},
    {"ms", "msa"}, {"my", "mya"}, {"nb", "nob"}, {"ne", "nep"}, {"nl", "nld"}, {"nn", "nno"},
    {"no", "nor"}, {"pa", "pan"}, {"pl", "pol"}, {"ps", "pus"}, {"pt", "por"}, {"ro", "ron"},
    {"ru", "rus"}, {"si", "sin"}, {"sk", "slk"}, {"sl", "slv"}, {"so", "som"}, {"sq", "sqi"},
    {"sr", "srp"}, {"sv", "swe"}, {"sw", "swa"}, {"ta", "tam"}, {"te", "tel"}, {"th", "tha"},
    {"tl", "tgl"}, {"tr", "tur"}, {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"vi", "vie"},
    {"xh", "xho"}, {"yo", "yor"}, {"zh", "zho"}, {"zu", "zul"},
}};

// A colon grows to three characters, so "AC/DC: Live?" becomes "AC-DC -  Live" with a double space
// that CollapseSpaces later merges.
std::string Replace(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    switch (c) {
      case '/':
      case '\\':
      case '|':
        out += '-';
        break;
      case ':':
        out += " - ";
        break;
      case '"':
        out += '\'';
        break;
      case '?':
      case '*':
      case '<':
      case '>':
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Runs of Unicode white space become one ASCII space, and only between other characters.
std::string CollapseSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = core::DecodeRune(text, i, r);
    if (n == 0) n = 1, r = 0xFFFD;  // invalid bytes are kept for the sanitizer to judge
    if (core::IsUnicodeSpace(r)) {
      pending = true;
    } else {
      // The space is written only once a later visible character arrives, so leading and trailing
      // runs vanish.
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Strips fillers from both ends only; the result is a view into s and lives no longer than it.
std::string_view TrimFillers(std::string_view s) {
  constexpr std::string_view kFillers = " .-_";
  size_t start = s.find_first_not_of(kFillers);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kFillers);
  return s.substr(start, end - start + 1);
}

}  // namespace

std::string Clean(std::string_view title, int max) {
  if (max <= 0) max = kDefaultMax;
  // The inner collapse must precede the trim, because TrimFillers knows only the ASCII space and
  // would stop at any other white space. "?: Intro :" passes through "- Intro -" and ends as
  // "Intro".
  std::string text = CollapseSpaces(TrimFillers(CollapseSpaces(Replace(title))));
  if (text.empty()) return "media";
  std::string name = security::SanitizeFilename(text, max);
  // "download" is the sanitizer's stand-in for a name with nothing usable, unless the title said
  // so.
  if (name == "download" && core::AsciiLower(title).find("download") == std::string::npos) {
    return "media";
  }
  return name;
}

std::string FileName(std::string_view title, std::string_view ext, int max) {
  std::string_view trimmed = core::TrimUnicodeSpace(ext);
  std::string lower = core::AsciiLower(trimmed);
  std::string_view bare = lower;
  if (bare.starts_with('.')) bare.remove_prefix(1);
  std::string clean_ext = security::SanitizeFilename(bare, kMaxExtension);
  if (max <= 0) max = kDefaultMax;
  // With no usable extension the title stands alone, without a trailing dot.
  if (bare.empty() || clean_ext == "download") return Clean(title, max);
  // The 1 is for the dot: max 200 with "mp4" leaves 196 for the stem. With max 10 and "webm" the
  // remainder is 5, so the floor of 8 applies and the joined name can exceed max, which is why it
  // is sanitized again with max.
  int stem_max = std::max(max - static_cast<int>(clean_ext.size()) - 1, kMinStem);
  return security::SanitizeFilename(Clean(title, stem_max) + "." + clean_ext, max);
}

// Keeps what precedes the first "-" or "_", so "pt-BR" gives "pt". Anything but 2 to 8 ASCII
// letters gives "".
std::string PrimaryLang(std::string_view tag) {
  std::string lower = core::AsciiLower(core::TrimUnicodeSpace(tag));
  lower = lower.substr(0, lower.find_first_of("-_"));
  if (lower.size() < 2 || lower.size() > 8) return {};
  if (!std::all_of(lower.begin(), lower.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return {};
  }
  return lower;
}

std::string Lang3(std::string_view tag) {
  std::string primary = PrimaryLang(tag);
  // Three-letter codes pass through without a table check.
  if (primary.size() == 3) return primary;
  if (primary.size() == 2) {
    auto it =
        std::lower_bound(kLang3.begin(), kLang3.end(), std::string_view(primary),
                         [](const auto& row, std::string_view key) { return row.first < key; });
    // lower_bound returns the first row not below the key, which may be a different language or
    // the end.
    if (it != kLang3.end() && it->first == primary) return std::string(it->second);
  }
  return "und";
}

bool LangMatches(std::string_view a, std::string_view b) {
  std::string pa = PrimaryLang(a), pb = PrimaryLang(b);
  if (pa.empty() || pb.empty()) return false;
  if (pa == pb) return true;
  std::string la = Lang3(pa);
  // "en-US" and "eng" match here, as both give "eng". Excluding "und" keeps two different unknown
  // codes from matching each other.
  return la != "und" && la == Lang3(pb);
}

}  // namespace dovrik::media::names
