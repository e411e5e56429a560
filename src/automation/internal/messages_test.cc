/*
 * Pins down the exact strings that people see and the order in which a language is chosen. The
 * size and language tests run tables of rows, while the translation test calls tr and ActionLabel
 * directly. ScopedEnv keeps the language rows independent of the machine's own locale variables
 * and puts those back after each row.
 */
#include "automation/internal/messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace dovrik::automation {
namespace {

TEST(FormatBytes, EnglishAndFrenchUnits) {
  struct Row {
    int64_t n;
    const char* en;
    const char* fr;
  } rows[] = {
      {0, "0 B", "0 o"},
      {1023, "1023 B", "1023 o"},
      {1024, "1.0 KB", "1,0 Ko"},
      {1536, "1.5 KB", "1,5 Ko"},
      {int64_t{1} << 30, "1.0 GB", "1,0 Go"},
      {int64_t{1} << 50, "1024.0 TB", "1024,0 To"},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, since the expectations share the same lines.
    SCOPED_TRACE(row.n);
    EXPECT_EQ(FormatBytes("en", row.n), row.en);
    EXPECT_EQ(FormatBytes("fr", row.n), row.fr);
  }
}

TEST(Translate, PicksTheLanguageAndFillsPlaceholders) {
  EXPECT_EQ(tr("fr", "post.notify", "film.mkv"), "film.mkv est prêt.");
  EXPECT_EQ(tr("en", "post.notify", "film.mkv"), "film.mkv is ready.");
  // A language without a text of its own gets English.
  EXPECT_EQ(tr("de", "post.notify", "film.mkv"), "film.mkv is ready.");
  EXPECT_EQ(tr("en", "power.pending", "Sleep", 30),
            "Sleep in 30 s. Cancel it from Dovrik if needed.");
  // Without arguments the text comes as it is, placeholders included.
  EXPECT_EQ(tr("en", "post.notify"), "%s is ready.");
  // The unused argument does not matter: a missing key returns before any formatting.
  EXPECT_EQ(tr("fr", "no.such.key", "x"), "no.such.key");
  EXPECT_EQ(tr("fr", "power.canceled", "Arrêt"),
            "L'action « Arrêt » prévue après les téléchargements a été annulée.");
  EXPECT_EQ(ActionLabel("fr", "hibernate"), "Mise en veille prolongée");
  EXPECT_EQ(ActionLabel("en", "quit"), "Quitting Dovrik");
  EXPECT_EQ(ActionLabel("en", "reboot"), "reboot");
}

// Sets or unsets an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value means unset, which differs from an empty string.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Kept as a pointer, so the name must outlive the object; the test passes literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Language, SettingThenEnvironmentThenEnglish) {
  EXPECT_EQ(NormLang(" FR-ca "), "fr");
  EXPECT_EQ(NormLang("en_GB"), "en");
  EXPECT_EQ(NormLang("auto"), "");
  EXPECT_EQ(NormLang("de"), "");

  struct Row {
    const char* name;
    const char* setting;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* want;
  } rows[] = {
      {"setting wins", "en", "fr_FR.UTF-8", nullptr, nullptr, "en"},
      {"auto reads LANG", "auto", nullptr, nullptr, "fr_FR.UTF-8", "fr"},
      {"LC_ALL before LANG", "auto", "en_US.UTF-8", nullptr, "fr_FR.UTF-8", "en"},
      {"an unknown LC_ALL is passed over", "auto", "C", "fr_BE", "en_US", "fr"},
      {"nothing known", "auto", "C", nullptr, "de_DE", "en"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All three variables are set or unset in every row, so none leaks in from outside.
    ScopedEnv a("LC_ALL", row.lc_all), b("LC_MESSAGES", row.lc_messages), c("LANG", row.lang);
    EXPECT_EQ(LangFromSettings(row.setting), row.want);
  }
}

}  // namespace
}  // namespace dovrik::automation
