/*
 * Cuts a sentence into tokens in steps that depend on their order. Tokenize first brings quotes,
 * apostrophes and signs to ASCII in a copy, because the later steps look only for ASCII ones. It
 * then cuts the copy at double quotes, and AppendWords cuts the text outside the phrases at white
 * space. AppendWord trims each word and may split it at an elision. Tokens own their strings,
 * since the copy is gone when Tokenize returns.
 */
#include "assistant/internal/tokenize.h"

#include <array>

#include "assistant/fold.h"
#include "core/text.h"

namespace dovrik::assistant {

namespace {

// Tried in this order: the longer prefixes first, where a shorter one ends the same way.
constexpr std::array<std::string_view, 12> kElisions = {
    "jusqu'", "lorsqu'", "puisqu'", "qu'", "l'", "d'", "j'", "m'", "n'", "s'", "t'", "c'"};

// The colon and the period are trimmed only at the end of a word, so ".iso" keeps its period while
// "site:" loses its colon.
constexpr std::string_view kLeadTrim = ",;!?()[]{}";
constexpr std::string_view kTrailTrim = ",;:!?()[]{}.";

// The ASCII form of a typographic quote, apostrophe, comparison sign or no-break space; null for
// any other character.
const char* QuoteReplacement(char32_t r) {
  switch (r) {
    case U'\u2019':
    case U'\u2018':
    case U'\u0060':
    case U'\u00B4':
      return "'";
    case U'\u00AB':
    case U'\u00BB':
    case U'\u201C':
    case U'\u201D':
    case U'\u201E':
      return "\"";
    case U'\u2265':
      return ">=";
    case U'\u2264':
      return "<=";
    case U'\u00A0':
    case U'\u202F':
      return " ";
    default:
      return nullptr;
  }
}

std::string ReplaceQuotes(std::string_view s) {
  std::string out;
  // Enough for the whole result: no replacement is longer than the UTF-8 form it replaces (≥ takes
  // three bytes, >= two).
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(s, i, r);
    // A byte that cannot be decoded is copied as it is; moving on by one keeps the loop from
    // standing still.
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (const char* replacement = QuoteReplacement(r)) {
      out += replacement;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

void AppendWord(std::vector<Tok>& list, std::string_view word) {
  size_t start = word.find_first_not_of(kLeadTrim);
  if (start == std::string_view::npos) return;
  word.remove_prefix(start);
  size_t end = word.find_last_not_of(kTrailTrim);
  // Reached by "...": the first trim leaves periods alone, the second finds nothing else.
  if (end == std::string_view::npos) return;
  word = word.substr(0, end + 1);

  std::string f = Fold(word);
  if (f != "aujourd'hui") {
    for (std::string_view prefix : kElisions) {
      // A lone "l'" has nothing after the prefix and stays one token.
      if (!f.starts_with(prefix) || f.size() == prefix.size()) continue;
      // An apostrophe that only the fold made ASCII (U+02BC) keeps the word whole, also when an
      // ASCII one stands later in the word: splitting there would cut the word in the wrong place.
      size_t apostrophe = word.find('\'');
      if (apostrophe == std::string_view::npos || Fold(word.substr(0, apostrophe + 1)) != prefix) {
        break;
      }
      list.push_back(
          {.orig = std::string(word.substr(0, apostrophe + 1)), .fold = std::string(prefix)});
      // The part before the cut folds to exactly the prefix, so both halves line up: "L'Été" gives
      // "L'" with "l'", then "Été" with "ete".
      list.push_back(
          {.orig = std::string(word.substr(apostrophe + 1)), .fold = f.substr(prefix.size())});
      return;
    }
  }
  list.push_back({.orig = std::string(word), .fold = std::move(f)});
}

}  // namespace

void AppendWords(std::vector<Tok>& list, std::string_view text) {
  size_t word_start = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(text, i, r);
    if (n == 0 || !core::IsUnicodeSpace(r)) {
      i += n == 0 ? 1 : n;
      continue;
    }
    // Leading or repeated spaces leave an empty range here, which is skipped.
    if (i > word_start) AppendWord(list, text.substr(word_start, i - word_start));
    i += n;
    word_start = i;
  }
  if (text.size() > word_start) AppendWord(list, text.substr(word_start));
}

std::vector<Tok> Tokenize(std::string_view sentence) {
  std::string replaced = ReplaceQuotes(sentence);
  // A view into replaced, which must outlive the loop.
  std::string_view rest = replaced;
  std::vector<Tok> toks;
  while (true) {
    size_t open = rest.find('"');
    if (open == std::string_view::npos) {
      AppendWords(toks, rest);
      break;
    }
    AppendWords(toks, rest.substr(0, open));
    size_t close = rest.find('"', open + 1);
    if (close == std::string_view::npos) {
      AppendWords(toks, rest.substr(open + 1));
      break;
    }
    std::string_view phrase = core::TrimUnicodeSpace(rest.substr(open + 1, close - open - 1));
    if (!phrase.empty()) {
      toks.push_back({.orig = std::string(phrase), .fold = Fold(phrase), .quoted = true});
    }
    // Drops the phrase and its closing quote, so the next quote found opens a new phrase.
    rest.remove_prefix(close + 1);
  }
  return toks;
}

}  // namespace dovrik::assistant
