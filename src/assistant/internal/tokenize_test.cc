/*
 * Checks the tokenizer through short strings that show each token's written form, folded form and
 * quoted flag. One table of sentences covers Tokenize, and a separate test calls AppendWords
 * directly on a list that already has a token.
 */
#include "assistant/internal/tokenize.h"

#include <gtest/gtest.h>

namespace dovrik::assistant {
namespace {

// orig, fold and quoted of each token, "orig|fold" or "orig|fold|q".
std::vector<std::string> Show(const std::vector<Tok>& toks) {
  std::vector<std::string> out;
  for (const Tok& t : toks) {
    // The unused state is checked here, for the tokens of both tests, and so does not appear in
    // the strings.
    EXPECT_FALSE(t.used);
    out.push_back(t.orig + "|" + t.fold + (t.quoted ? "|q" : ""));
  }
  return out;
}

TEST(Tokenize, Sentences) {
  // One case: the name is only for failure messages, and an empty want means that the sentence
  // gives no tokens.
  struct Row {
    const char* name;
    std::string_view in;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"elision", "L’archive", {"L'|l'", "archive|archive"}},
      {"elision apart", "l' archive", {"l'|l'", "archive|archive"}},
      {"aujourd'hui whole", "aujourd’hui", {"aujourd'hui|aujourd'hui"}},
      {"jusqu'", "jusqu’à", {"jusqu'|jusqu'", "à|a"}},
      {"longest elision first", "Lorsqu'il", {"Lorsqu'|lorsqu'", "il|il"}},
      {"d'environ", "d'environ 700 Mo", {"d'|d'", "environ|environ", "700|700", "Mo|mo"}},
      {"modifier apostrophe kept whole", "lʼarchive", {"lʼarchive|l'archive"}},
      {"modifier apostrophe, later ASCII one", "dʼabord'", {"dʼabord'|d'abord'"}},
      {"punctuation trimmed", "(photos),", {"photos|photos"}},
      {"only periods", "...", {}},
      {"leading period stays", ".iso", {".iso|.iso"}},
      {"trailing colon goes", "site: example.org.", {"site|site", "example.org|example.org"}},
      {"leading colon stays", ":x", {":x|:x"}},
      {"quoted phrase",
       "name \" Vacances 2024 \" now",
       {"name|name", "Vacances 2024|vacances 2024|q", "now|now"}},
      {"guillemets", "« vacances 2024 »", {"vacances 2024|vacances 2024|q"}},
      {"curly double quotes", "“Été”", {"Été|ete|q"}},
      {"lone quote dropped", "a \"b c", {"a|a", "b|b", "c|c"}},
      {"empty phrase adds nothing", "a \"\" b \"  \" c", {"a|a", "b|b", "c|c"}},
      {"phrase glued to words", "x\"y\"z", {"x|x", "y|y|q", "z|z"}},
      {"comparison signs", "≥1 go ≤2", {">=1|>=1", "go|go", "<=2|<=2"}},
      {"no-break spaces split", "a\u00A0b\u202Fc", {"a|a", "b|b", "c|c"}},
      {"unicode white space", "a\u2003b\u3000c\n\td", {"a|a", "b|b", "c|c", "d|d"}},
      {"acute accent as apostrophe", "l´été", {"l'|l'", "été|ete"}},
      {"empty", "", {}},
      {"invalid bytes", "\xff \xc3", {"\xff|\xff", "\xc3|\xc3"}},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure. EXPECT_EQ does not stop the test, so the remaining rows
    // still run.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Show(Tokenize(row.in)), row.want);
  }
}

TEST(AppendWords, AppendsToTheList) {
  // The list starts with a quoted token, to show that appending keeps what is there and its flag.
  std::vector<Tok> toks = {{.orig = "x", .fold = "x", .quoted = true}};
  // Covers leading spaces, trimming and an elision in one call: "N'importe," gives "N'" and
  // "importe", with the capital kept only in the written form.
  AppendWords(toks, "  N'importe, quoi! ");
  EXPECT_EQ(Show(toks),
            (std::vector<std::string>{"x|x|q", "N'|n'", "importe|importe", "quoi|quoi"}));
}

}  // namespace
}  // namespace dovrik::assistant
