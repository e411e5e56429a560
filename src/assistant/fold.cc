#include "assistant/fold.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>

#include <utf8proc.h>

#include "config/unicode_text.h"
#include "core/text.h"

namespace dovrik::assistant {

namespace {

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

// utf8proc_map over valid UTF-8 (the caller guarantees it); the text unchanged if utf8proc refuses.
std::string Map(std::string_view text, int options) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &out,
                                    static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owner(out);
  if (n < 0) return std::string(text);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

// Steps 2 to 4 of the fold over a lower-cased run of valid UTF-8.
std::string FoldValid(std::string_view lower) {
  std::string nfd = Map(lower, UTF8PROC_DECOMPOSE);
  std::string out;
  out.reserve(nfd.size());
  for (size_t i = 0; i < nfd.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(nfd, i, r);
    if (n == 0) {  // not reached: utf8proc writes valid UTF-8
      out += nfd[i++];
      continue;
    }
    i += n;
    switch (r) {
      case U'\u0060':
      case U'\u00B4':
      case U'\u02BC':
      case U'\u2018':
      case U'\u2019':
        out += '\'';
        continue;
      case U'\u00DF':
        out += "ss";
        continue;
      case U'\u00E6':
        out += "ae";
        continue;
      case U'\u0153':
        out += "oe";
        continue;
      default:
        break;
    }
    if (utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_MN) continue;
    core::AppendRune(out, r);
  }
  return Map(out, UTF8PROC_COMPOSE);
}

const std::map<std::string, int64_t, std::less<>>& NumberWords() {
  static const auto* words = new std::map<std::string, int64_t, std::less<>>{
      {"un", 1},      {"une", 1},      {"deux", 2},    {"trois", 3},   {"quatre", 4}, {"cinq", 5},
      {"six", 6},     {"sept", 7},     {"huit", 8},    {"neuf", 9},    {"dix", 10},   {"douze", 12},
      {"quinze", 15}, {"vingt", 20},   {"trente", 30}, {"one", 1},     {"two", 2},    {"three", 3},
      {"four", 4},    {"five", 5},     {"seven", 7},   {"eight", 8},   {"nine", 9},   {"ten", 10},
      {"twelve", 12}, {"fifteen", 15}, {"twenty", 20}, {"thirty", 30},
  };
  return *words;
}

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80;
}

}  // namespace

std::string Fold(std::string_view text) {
  // Plain ASCII, most words of a sentence, folds the same without the Unicode tables.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out = core::AsciiLower(text);
    std::replace(out.begin(), out.end(), '`', '\'');
    return out;
  }
  std::string lower = config::ToLowerUnicode(text);
  // utf8proc takes only valid UTF-8: fold each valid run and keep the stray bytes between them.
  std::string out;
  out.reserve(lower.size());
  size_t run = 0;
  for (size_t i = 0; i < lower.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(lower, i, r);
    if (n > 0) {
      i += n;
      continue;
    }
    out += FoldValid(std::string_view(lower).substr(run, i - run));
    out += lower[i++];
    run = i;
  }
  out += FoldValid(std::string_view(lower).substr(run));
  return out;
}

std::optional<int64_t> ParseCount(std::string_view word) {
  if (auto it = NumberWords().find(word); it != NumberWords().end()) return it->second;
  if (word == "a" || word == "an") return 1;
  std::string_view digits = word;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t value = 0;
  // from_chars reads a minus but no plus.
  std::string_view text = word.front() == '+' ? digits : word;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

bool ContainsWord(std::string_view text, std::string_view word) {
  for (size_t pos = text.find(word); pos != std::string_view::npos;
       pos = text.find(word, pos + 1)) {
    bool free_before = pos == 0 || !IsWordByte(static_cast<unsigned char>(text[pos - 1]));
    size_t end = pos + word.size();
    bool free_after = end >= text.size() || !IsWordByte(static_cast<unsigned char>(text[end]));
    if (free_before && free_after) return true;
  }
  return false;
}

}  // namespace dovrik::assistant
