/*
 * Reads size phrases out of a sentence and turns them into byte bounds. The patterns are assembled
 * from the word lists and the unit table, and the three extractors try them on the caller's
 * matcher. A match is taken out of the text, so the order of the attempts decides which phrase
 * gets a number. Captured numbers and units are converted by ParseSize, the one place that settles
 * the decimal mark, the default unit and the upper limit.
 */
#include "assistant/size_words.h"

#include <charconv>
#include <cmath>
#include <memory>

namespace dovrik::assistant {

namespace {

// A bare alternation, so users must put it in a group. It has no sign and no thousands separator:
// "1,500" is one and a half.
constexpr std::string_view kNumber = R"(\d+(?:[.,]\d+)?|un|une|one)";

// Written without accents or capitals because the matcher folds the sentence first. Strict and
// inclusive wordings share one list, so "more than" and "at least" give the same minimum.
constexpr std::string_view kMoreThan =
    "plus (?:de|d')|plus grands? que|plus grandes? que|plus gros(?:ses)? que|plus lourds? que|"
    "plus lourdes? que|superieurs? (?:a|ou egale?s? a)|superieures? (?:a|ou egales? a)|au moins|"
    "minimum|more than|larger than|bigger than|greater than|heavier than|over|above|at least";

constexpr std::string_view kLessThan =
    "moins (?:de|d')|plus petits? que|plus petites? que|plus legers? que|plus legeres? que|"
    "inferieurs? (?:a|ou egale?s? a)|inferieures? (?:a|ou egales? a)|au plus|maximum|max|"
    "less than|smaller than|lighter than|under|below|at most";

// Groups are read by number. between and dash capture number, optional unit, number, unit; big and
// small capture nothing; the others capture a number and a unit. A new capturing group in front
// would shift these.
struct Patterns {
  std::unique_ptr<const RE2> between, dash, over, under, or_more, or_less, about, ge, le, big,
      small;
};

const Patterns& SizePatterns() {
  static const Patterns* patterns = [] {
    const std::string number = std::string(kNumber);
    // Taken from the table ParseSize looks up, so a unit added there reaches both matching and
    // conversion.
    const std::string units = AlternationOf(SizeUnits());
    const std::string size = "(" + number + ") ?(" + units + ")";
    // The unit is optional only in this form. "> 500" is therefore a size, while "photos from
    // 2024" is left alone because the range's second size needs a unit.
    const std::string first = "(" + number + ") ?(" + units + ")?";
    auto* p = new Patterns;
    p->between = Rx("(?:entre|between|de|from) " + first + " (?:et|and|a|to|-) " + size);
    p->dash = Rx(first + " ?- ?" + size);
    p->over = Rx("(?:" + std::string(kMoreThan) + ") " + size);
    p->under = Rx("(?:" + std::string(kLessThan) + ") " + size);
    p->or_more = Rx(size +
                    "(?: (?:et plus|ou plus|and more|or more|and up|and above|or larger|or bigger|"
                    "or higher|minimum|min|au moins|at least)| ?\\+)");
    p->or_less = Rx(size +
                    " (?:et moins|ou moins|or less|or smaller|or lower|and less|and below|maximum|"
                    "max|au plus|at most)");
    p->about =
        Rx("(?:d' environ |environ |a peu pres |approximativement |about |around |approximately "
           "|approx |roughly |~ ?|de |d' |of )?" +
           size);
    p->ge = Rx("(?:>=|=>|>) ?" + first);
    p->le = Rx("(?:<=|=<|<) ?" + first);
    p->big =
        Rx("(?:gros|grosses|volumineux|volumineuses|enormes|big|large|huge) "
           "(?:fichiers?|files?|telechargements?|downloads?)|"
           "(?:fichiers?|files?|telechargements?) (?:volumineux|enormes|lourds)");
    p->small =
        Rx("(?:petits?|petites?|small|tiny) (?:fichiers?|files?|telechargements?|downloads?)");
    return p;
  }();
  return *patterns;
}

// The range of a between or dash match: the first number takes the second's unit when it has
// none ("between 1 and 2 GB"); nullopt when either size cannot be read.
std::optional<SizeBounds> RangeOf(const Match& m) {
  // In "1-2 go" group 2 is empty, so the 1 is read in "go" as well.
  std::string_view unit = m.Group(2).empty() ? m.Group(4) : m.Group(2);
  auto a = ParseSize(m.Group(1), unit);
  auto b = ParseSize(m.Group(3), m.Group(4));
  if (!a || !b) return std::nullopt;
  return SizeBounds{std::min(*a, *b), std::max(*a, *b)};
}

// The size of groups 1 and 2 of the first match of pattern, consumed even when unreadable (0).
std::optional<int64_t> TakeSize(Matcher& m, const RE2& pattern) {
  auto match = m.TakeIf(pattern);
  if (!match) return std::nullopt;
  // An unreadable match gives 0, not nullopt. For "over 9999999 tb" ExtractSize then skips the ">"
  // form, but still tries "or more" because the bound is 0.
  return ParseSize(match->Group(1), match->Group(2)).value_or(0);
}

}  // namespace

const std::map<std::string, int64_t, std::less<>>& SizeUnits() {
  static const auto* units = [] {
    auto* table = new std::map<std::string, int64_t, std::less<>>;
    for (auto w : {"o", "octet", "octets", "b", "byte", "bytes"}) (*table)[w] = 1;
    const char* prefixes[][3] = {
        {"k", "kilo", "kb"}, {"m", "mega", "mb"}, {"g", "giga", "gb"}, {"t", "tera", "tb"}};
    int64_t multiplier = 1;
    for (const auto& [letter, word, english] : prefixes) {
      // Accumulates from row to row, so the prefixes must stay in ascending order: k is 1024, m
      // 1024 times that.
      multiplier *= 1024;
      std::string l = letter, w = word;
      for (const std::string& key : {l, l + "o", l + "io", std::string(english), l + "ib", w,
                                     w + "s", w + "octet", w + "octets", w + "byte", w + "bytes"}) {
        (*table)[key] = multiplier;
      }
    }
    return table;
  }();
  return *units;
}

std::optional<int64_t> ParseSize(std::string_view number, std::string_view unit) {
  double value = 0;
  if (number == "un" || number == "une" || number == "one") {
    value = 1;
  } else {
    std::string text(number);
    // Only the first comma changes: "1,5,2" becomes "1.5,2", which the end check below rejects.
    if (size_t comma = text.find(','); comma != std::string::npos) text[comma] = '.';
    // from_chars ignores the locale and may stop early, hence the end check. It also accepts "-1",
    // "nan" and "inf"; those are refused by the range test on the product.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  }
  int64_t multiplier = kMiB;
  if (!unit.empty()) {
    auto it = SizeUnits().find(unit);
    if (it == SizeUnits().end()) return std::nullopt;
    multiplier = it->second;
  }
  double product = value * static_cast<double>(multiplier);
  // Written so that NaN fails too.
  if (!(product >= 0 && product <= 4611686018427387904.0)) return std::nullopt;
  return static_cast<int64_t>(std::round(product));
}

SizeBounds ExtractSize(Matcher& m) {
  const Patterns& p = SizePatterns();
  // Checks the second size only. A range whose first size is too large is still consumed, then
  // yields no bounds, and the later forms are tried.
  auto second_readable = [](const Match& match) {
    return ParseSize(match.Group(3), match.Group(4)).has_value();
  };
  if (auto match = m.TakeIf(*p.between, second_readable)) {
    if (auto range = RangeOf(*match)) return *range;
  }
  if (auto match = m.TakeIf(*p.dash)) {
    if (auto range = RangeOf(*match)) return *range;
  }
  SizeBounds bounds;
  if (auto min = TakeSize(m, *p.over)) {
    bounds.min = *min;
  } else if (auto min_ge = TakeSize(m, *p.ge)) {
    bounds.min = *min_ge;
  }
  if (auto max = TakeSize(m, *p.under)) {
    bounds.max = *max;
  } else if (auto max_le = TakeSize(m, *p.le)) {
    bounds.max = *max_le;
  }
  if (bounds.min == 0) bounds.min = TakeSize(m, *p.or_more).value_or(0);
  if (bounds.max == 0) bounds.max = TakeSize(m, *p.or_less).value_or(0);
  // Both bounds must be set before swapping. Without that test {1 GiB, none} would count as
  // reversed, since none is 0, and a minimum would become a maximum.
  if (bounds.min > 0 && bounds.max > 0 && bounds.max < bounds.min) {
    std::swap(bounds.min, bounds.max);
  }
  return bounds;
}

SizeBounds ExtractSizeWords(Matcher& m) {
  const Patterns& p = SizePatterns();
  if (m.TakeIf(*p.big)) return {.min = kGiB};
  if (m.TakeIf(*p.small)) return {.max = 10 * kMiB};
  return {};
}

// The lead-in word is optional, so a bare size matches too. Run before ExtractSize, this would
// take "1 gb" out of "larger than 1 gb".
std::optional<SizeBounds> ExtractApproxSize(Matcher& m) {
  // Zero is refused because bounds of 0 would mean no bounds at all.
  auto positive = [](const Match& match) {
    auto size = ParseSize(match.Group(1), match.Group(2));
    return size && *size > 0;
  };
  auto match = m.TakeIf(*SizePatterns().about, positive);
  if (!match) return std::nullopt;
  // Dereferencing is valid: the filter above has already parsed these same two groups.
  auto s = static_cast<double>(*ParseSize(match->Group(1), match->Group(2)));
  return SizeBounds{static_cast<int64_t>(std::round(0.9 * s)),
                    static_cast<int64_t>(std::round(1.1 * s))};
}

}  // namespace dovrik::assistant
