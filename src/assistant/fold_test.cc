#include "assistant/fold.h"

#include <gtest/gtest.h>

namespace dovrik::assistant {
namespace {

TEST(Fold, WordsAndUnicodeTraps) {
  struct Row {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  const Row rows[] = {
      {"accents", "Téléchargés", "telecharges"},
      {"capitals", "TELECHARGES", "telecharges"},
      {"sharp s", "Straße", "strasse"},
      {"capital sharp s", "STRAẞE", "strasse"},
      {"upper ss", "STRASSE", "strasse"},
      {"ligature oe", "Œuvres", "oeuvres"},
      {"apostrophe and ligature", "L’Œuvre", "l'oeuvre"},
      {"ligature ae", "Æther cæsar", "aether caesar"},
      {"every apostrophe", "a`b´cʼd‘e’f'g", "a'b'c'd'e'f'g"},
      {"fi ligature stays", "ﬁchier", "ﬁchier"},
      {"kelvin sign", "\u212A", "k"},
      {"dotted capital I", "\u0130stanbul", "istanbul"},
      {"combining sequence", "e\u0301te\u0301 o\u0302\u0323", "ete o"},
      {"spacing mark stays", "\u0915\u093F", "\u0915\u093F"},
      {"cedilla and diaeresis", "Ça NOËL naïve", "ca noel naive"},
      {"greek keeps letters", "ΆΈΉ", "αεη"},
      {"composition after marks", "\u1100\u1161", "\uAC00"},
      {"invalid bytes kept",
       "A\xff"
       "É\xc3",
       "a\xff"
       "e\xc3"},
      {"nul byte", std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Fold(row.in), row.want);
  }
}

TEST(ParseCount, WordsAndDigits) {
  struct Row {
    std::string_view word;
    std::optional<int64_t> want;
  };
  const Row rows[] = {
      {"douze", 12},
      {"six", 6},
      {"an", 1},
      {"a", 1},
      {"007", 7},
      {"trente", 30},
      {"thirty", 30},
      {"une", 1},
      {"+5", 5},
      {"0", 0},
      {"-0", 0},
      {"-3", {}},
      {"trois2", {}},
      {"Deux", {}},
      {"", {}},
      {"+", {}},
      {"1 2", {}},
      {"eleven", {}},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(ParseCount(row.word), row.want);
  }
}

TEST(ContainsWord, WholeWordsOnly) {
  struct Row {
    const char* name;
    std::string_view text;
    std::string_view word;
    bool want;
  };
  const Row rows[] = {
      {"inside a sentence", "telechargement en cours", "cours", true},
      {"part of a word", "recours", "cours", false},
      {"later occurrence counts", "recours cours", "cours", true},
      {"overlapping occurrences", "aaa aa", "aa", true},
      {"next to a multi-byte letter", "cours\xc3\xb8", "cours", false},
      {"after a multi-byte letter",
       "\xc3\xb8"
       "cours",
       "cours", false},
      {"punctuation bounds", "(cours)", "cours", true},
      {"digits are word bytes", "cours2", "cours", false},
      {"upper case is not a word byte", "Xcours", "cours", true},
      {"whole text", "cours", "cours", true},
      {"absent", "en cour", "cours", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ContainsWord(row.text, row.word), row.want);
  }
}

}  // namespace
}  // namespace dovrik::assistant
