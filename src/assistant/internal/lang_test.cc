#include "assistant/internal/lang.h"

#include <gtest/gtest.h>

namespace dovrik::assistant {
namespace {

TEST(Text, InPicksFrenchOnlyForExactlyFr) {
  const Text t{"Downloads", "Téléchargements"};
  EXPECT_EQ(t.In("fr"), "Téléchargements");
  for (std::string_view lang : {"FR", "fr-FR", "de", "", "en"}) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(t.In(lang), "Downloads");
  }
  // No fallback: an empty French text stays empty.
  EXPECT_EQ((Text{"Only English", ""}).In("fr"), "");
}

TEST(Text, InfFormatsWithPrintfVerbs) {
  const Text t{"%d tasks failed on %s (%.1f%%)", "%d tâches ont échoué sur %s (%.1f %%)"};
  EXPECT_EQ(t.Inf("en", 3, "example.org", 12.25), "3 tasks failed on example.org (12.2%)");
  EXPECT_EQ(t.Inf("fr", 3, std::string("example.org"), 0.25),
            "3 tâches ont échoué sur example.org (0.2 %)");
  // A text whose verbs do not fit comes back as it is instead of throwing.
  EXPECT_EQ((Text{"%d", "%d"}).Inf("en", std::string("x")), "%d");
}

TEST(Lang, NormalizeLang) {
  struct Row {
    const char* name;
    std::string_view tag;
    std::string_view want;
  };
  const Row rows[] = {
      {"french", "fr", "fr"},
      {"region with spaces", "  FR_ca  ", "fr"},
      {"region", "fr-CA", "fr"},
      {"mixed case english", "En", "en"},
      {"british with spaces", "\ten-GB\n", "en"},
      {"underscore", "en_US", "en"},
      {"three letters", "fra", ""},
      {"word", "english", ""},
      {"word french", "french", ""},
      {"one letter", "f", ""},
      {"star", "*", ""},
      {"empty", "", ""},
      {"other language", "de-DE", ""},
      {"prefix without separator", "frx", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(NormalizeLang(row.tag), row.want);
  }
  EXPECT_EQ(LangOr("german"), "en");
  EXPECT_EQ(LangOr(" FR "), "fr");
  EXPECT_EQ(LangOr(""), "en");
}

TEST(Lang, PickLangOrderOfSources) {
  struct Row {
    const char* name;
    std::vector<std::string> candidates;
    std::optional<LangRequest> request;
    std::string_view setting;
    std::string_view want;
  };
  const Row rows[] = {
      {"unusable body lang, query decides", {"de"}, LangRequest{.lang_query = {"fr"}}, "en", "fr"},
      {"first usable candidate",
       {"", "xx", "fr-BE", "en"},
       LangRequest{.lang_query = {"en"}},
       "en",
       "fr"},
      {"header order wins over weights",
       {},
       LangRequest{.accept_language = {"de-DE, en;q=0.1, fr;q=0.9"}},
       "",
       "en"},
      {"header piece cut at its semicolon",
       {},
       LangRequest{.accept_language = {" de ;q=1 , fr-CH ;q=0.2"}},
       "",
       "fr"},
      {"only the first header line", {}, LangRequest{.accept_language = {"de", "fr"}}, "", "en"},
      {"second query value is never read",
       {},
       LangRequest{.lang_query = {"de", "fr"}, .accept_language = {"en"}},
       "",
       "en"},
      {"second query value is never read, setting decides",
       {},
       LangRequest{.lang_query = {"de", "fr"}},
       "fr_FR",
       "fr"},
      {"setting before header", {}, LangRequest{.accept_language = {"fr"}}, "en", "en"},
      {"no request, unusable setting", {}, std::nullopt, "klingon", "en"},
      {"no request, french setting", {}, std::nullopt, "FR", "fr"},
      {"nothing usable anywhere",
       {"x"},
       LangRequest{.lang_query = {"y"}, .accept_language = {"*, de"}},
       "z",
       "en"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LangRequest* request = row.request ? &*row.request : nullptr;
    EXPECT_EQ(PickLang(request, row.setting, row.candidates), row.want);
  }
}

}  // namespace
}  // namespace dovrik::assistant
