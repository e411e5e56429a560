/*
 * Folds case one code point at a time through a table of pairs, so one rune always becomes exactly
 * one rune.
 */
#include "core/case_fold.h"

#include <algorithm>
#include <iterator>

#include "core/text.h"

namespace dovrik::core {

namespace {

struct FoldPair {
  char32_t from;
  char32_t to;
};

constexpr FoldPair kFoldPairs[] = {
#include "core/case_fold_table.inc"
};

}  // namespace

char32_t FoldRune(char32_t r) {
  // Binary search needs the table sorted by ascending from; a rune without an entry folds to
  // itself.
  auto it = std::lower_bound(std::begin(kFoldPairs), std::end(kFoldPairs), r,
                             [](const FoldPair& p, char32_t c) { return p.from < c; });
  return it != std::end(kFoldPairs) && it->from == r ? it->to : r;
}

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(text, i, r);
    // A byte that does not decode is copied alone, so the loop still advances.
    if (n == 0) {
      out += text[i++];
      continue;
    }
    AppendRune(out, FoldRune(r));
    i += n;
  }
  return out;
}

}  // namespace dovrik::core
