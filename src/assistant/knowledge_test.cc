#include "assistant/knowledge.h"

#include <regex>

#include <gtest/gtest.h>

namespace dovrik::assistant {
namespace {

using core::ErrorKind;

std::vector<const Text*> TextsOf(const Entry& entry) {
  std::vector<const Text*> out = {&entry.title, &entry.explanation};
  for (const auto& cause : entry.causes) out.push_back(&cause);
  for (const auto& sug : entry.suggestions) out.push_back(&sug.text);
  return out;
}

// The placeholders in text, in order of appearance.
std::vector<std::string> Placeholders(const std::string& text) {
  static const std::regex kBrace(R"(\{[a-z]+\})");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kBrace);
       it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

TEST(KbEntries, StructureOfEveryEntry) {
  ASSERT_FALSE(KbEntries().empty());
  for (const auto& [key, entry] : KbEntries()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(entry.severity == "info" || entry.severity == "warning" ||
                entry.severity == "error");
    EXPECT_LE(entry.causes.size(), 4u);
    EXPECT_LE(entry.suggestions.size(), 3u);
    EXPECT_TRUE(Placeholders(entry.title.en).empty());
    for (const Text* text : TextsOf(entry)) {
      SCOPED_TRACE(text->en);
      EXPECT_FALSE(text->en.empty());
      EXPECT_FALSE(text->fr.empty());
      EXPECT_EQ(Placeholders(text->en), Placeholders(text->fr));
    }
    for (const auto& sug : entry.suggestions) {
      SCOPED_TRACE(sug.text.en);
      EXPECT_EQ(sug.section.empty(), sug.act != ActKind::kOpenSettings);
      const auto holes = Placeholders(sug.text.en);
      const bool counts = sug.act == ActKind::kFewerConnections ||
                          sug.act == ActKind::kMoreConnections ||
                          sug.act == ActKind::kSingleConnection;
      for (const auto& hole : holes) {
        if (hole == "{n}") {
          EXPECT_TRUE(counts);
        } else if (hole == "{sec}") {
          EXPECT_EQ(sug.act, ActKind::kIncreaseTimeout);
        }
      }
    }
  }
}

// The main entries write French with straight apostrophes and ordinary spaces; the media ones with
// the typographic apostrophe and no-break spaces.
TEST(KbEntries, FrenchTypographyOfEachGroup) {
  const std::string kNbsp = "\u00a0";
  for (const auto& [key, entry] : KbEntries()) {
    SCOPED_TRACE(key);
    const bool media = MediaEntries().contains(key);
    for (const Text* text : TextsOf(entry)) {
      SCOPED_TRACE(text->fr);
      if (media) {
        EXPECT_EQ(text->fr.find('\''), std::string::npos);
        EXPECT_EQ(text->fr.find(" :"), std::string::npos);
        EXPECT_EQ(text->fr.find(" ;"), std::string::npos);
      } else {
        EXPECT_EQ(text->fr.find("’"), std::string::npos);
        EXPECT_EQ(text->fr.find(kNbsp), std::string::npos);
      }
    }
  }
}

TEST(KbEntries, MediaEntriesMergedUnderTheirKeys) {
  for (const auto& [key, entry] : MediaEntries()) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(key.starts_with("media_"));
    EXPECT_EQ(entry.severity, "error");
    const Entry* merged = FindEntry(key);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->title.en, entry.title.en);
  }
  EXPECT_EQ(FindEntry("no_such_key"), nullptr);
  EXPECT_EQ(FindEntry(""), nullptr);
}

TEST(KbEntries, EntriesToldInFull) {
  const Entry* network = FindEntry("network");
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->severity, "warning");
  EXPECT_EQ(network->title.fr, "La connexion a été interrompue");
  ASSERT_EQ(network->causes.size(), 3u);
  EXPECT_EQ(network->causes[2].en, "A VPN or a proxy dropped the connection");
  ASSERT_EQ(network->suggestions.size(), 3u);
  EXPECT_EQ(network->suggestions[1].act, ActKind::kFewerConnections);
  EXPECT_EQ(network->suggestions[1].text.fr,
            "Utilisez moins de connexions ({n}) si le serveur coupe les connexions parallèles.");
  EXPECT_EQ(network->suggestions[2].act, ActKind::kOpenSettings);
  EXPECT_EQ(network->suggestions[2].section, "network");

  const Entry* stall = FindEntry("stall");
  ASSERT_NE(stall, nullptr);
  ASSERT_EQ(stall->causes.size(), 3u);
  EXPECT_EQ(stall->causes[2].en, "The stall timeout ({stall} s) is too short for this server");
  ASSERT_EQ(stall->suggestions.size(), 3u);
  EXPECT_EQ(stall->suggestions[1].act, ActKind::kIncreaseTimeout);
  EXPECT_EQ(stall->suggestions[1].text.en, "Increase the read timeout to {sec} seconds.");
  EXPECT_EQ(stall->suggestions[2].section, "downloads");

  const Entry* queued = FindEntry("status_queued");
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->severity, "info");
  EXPECT_TRUE(queued->causes.empty());
  EXPECT_EQ(queued->explanation.en,
            "The download waits for a free slot: its queue already runs its maximum number of "
            "downloads ({maxactive} at once by default).");

  const Entry* disk = FindEntry("waiting_disk");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->explanation.fr,
            "L'espace libre sur le disque de destination est sous la marge de sécurité "
            "({minfree} Mo).");

  const Entry* login = FindEntry("media_login_required");
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->causes.size(), 4u);
  EXPECT_EQ(login->title.fr, "Cette vidéo nécessite d’être connecté");
  ASSERT_EQ(login->suggestions.size(), 3u);
  EXPECT_EQ(login->suggestions[1].section, "media");
  EXPECT_EQ(login->suggestions[2].text.fr, "Réessayez une fois votre session disponible.");
}

TEST(WarningTables, TextsAndSuggestions) {
  const std::vector<std::string_view> kCodes = {
      "executable",         "double_extension",  "rtl_override",      "type_mismatch",
      "name_fixed",         "duplicate_hash",    "duplicate_url",     "av_infected",
      "av_unavailable",     "not_resumable",     "slow_server",       "checksum_skipped",
      "post_action_failed", "dependency_failed", "collision_skipped", "secrets_not_stored",
      "hook_unavailable",   "file_changed",      "ffmpeg_missing",    "plugin_failed",
      "metalink_partial"};
  for (auto code : kCodes) {
    SCOPED_TRACE(code);
    const Text* text = WarningText(code);
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(text->en.empty());
    EXPECT_FALSE(text->fr.empty());
    EXPECT_EQ(text->fr.find("’"), std::string::npos);
  }
  EXPECT_EQ(WarningText("slow_server")->fr, "Le serveur est lent.");
  EXPECT_EQ(WarningText("unknown_code"), nullptr);

  struct Row {
    std::string_view code;
    ActKind act;
    std::string_view section, en;
  };
  const Row kRows[] = {
      {"slow_server", ActKind::kMoreConnections, "",
       "Use more connections ({n}) for slow servers."},
      {"not_resumable", ActKind::kSingleConnection, "",
       "Use a single connection ({n}) and avoid pausing."},
      {"ffmpeg_missing", ActKind::kOpenSettings, "media",
       "Install FFmpeg or set its path in Settings › Video & audio."},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.code);
    const SugDef* sug = WarningSuggestion(row.code);
    ASSERT_NE(sug, nullptr);
    EXPECT_EQ(sug->act, row.act);
    EXPECT_EQ(sug->section, row.section);
    EXPECT_EQ(sug->text.en, row.en);
    EXPECT_EQ(Placeholders(sug->text.en), Placeholders(sug->text.fr));
  }
  EXPECT_EQ(WarningSuggestion("executable"), nullptr);
}

TEST(HttpTopic, StatusesWithAnEntry) {
  for (int64_t status : {401, 403, 404, 407, 410, 416, 429, 500, 502, 503, 504}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(HttpTopic(status), "http_" + std::to_string(status));
  }
  for (int64_t status : {0, -1, 200, 400, 402, 405, 501, 505, 4040}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(HttpTopic(status), "");
  }
}

TEST(MediaTopic, CodeCountsOnlyWithItsKind) {
  struct Row {
    const char* name;
    core::Kind kind;
    bool has_error;
    ErrorKind error_kind;
    std::string_view code, message, want;
  };
  const Row kRows[] = {
      {"unavailable", core::Kind::kMedia, true, ErrorKind::kNotFound, "unavailable", "gone",
       "media_unavailable"},
      {"geo", core::Kind::kMedia, true, ErrorKind::kForbidden, "geo_restricted", "",
       "media_geo_restricted"},
      {"login code", core::Kind::kMedia, true, ErrorKind::kAuthRequired, "login_required", "",
       "media_login_required"},
      {"cookies code", core::Kind::kMedia, true, ErrorKind::kAuthRequired, "browser_cookies", "",
       "media_browser_cookies"},
      {"geo code with auth kind, capital message", core::Kind::kMedia, true,
       ErrorKind::kAuthRequired, "geo_restricted", "Login Required: sign in",
       "media_login_required"},
      {"cookies message", core::Kind::kMedia, true, ErrorKind::kAuthRequired, "",
       "Cannot read the cookies of chrome", "media_browser_cookies"},
      {"login code with forbidden kind", core::Kind::kMedia, true, ErrorKind::kForbidden,
       "login_required", "login required: x", ""},
      {"message rules need auth kind", core::Kind::kMedia, true, ErrorKind::kNetwork, "",
       "login required: x", ""},
      {"message not at the start", core::Kind::kMedia, true, ErrorKind::kAuthRequired, "",
       "error: login required: x", ""},
      {"drm code", core::Kind::kMedia, true, ErrorKind::kDRMProtected, "drm", "", ""},
      {"http task", core::Kind::kHTTP, true, ErrorKind::kAuthRequired, "login_required",
       "login required: x", ""},
      {"no error", core::Kind::kMedia, false, ErrorKind::kNone, "login_required", "", ""},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    core::Task task;
    task.kind = row.kind;
    if (!row.code.empty()) task.meta["mediaError"] = std::string(row.code);
    if (row.has_error) {
      auto error = std::make_shared<core::TaskError>();
      error->kind = row.error_kind;
      error->message = std::string(row.message);
      task.error = error;
    }
    EXPECT_EQ(MediaTopic(task), row.want);
  }
}

TEST(MediaLogin, KeywordsAndAnswer) {
  const auto keywords = MediaLoginKeywords();
  ASSERT_EQ(keywords.size(), 28u);
  EXPECT_EQ(keywords.front(), "instagram");
  EXPECT_EQ(keywords.back(), "cookies of the browser");
  EXPECT_EQ(kMediaLoginTopic, "media_login");

  struct Row {
    const char* name;
    std::string setting, lang, shown;
  };
  const Row kRows[] = {
      {"empty en", "", "en", "currently off)"},
      {"empty fr", "", "fr", "actuellement\u00a0: désactivé)"},
      {"browser with profile", "Firefox:/home/u/.mozilla/p", "en", "currently firefox)"},
      {"unparsable kept as stored", "Netscape", "fr", "actuellement\u00a0: Netscape)"},
      {"percent kept", "bad%s", "en", "currently bad%s)"},
      {"other language is English", "", "de", "currently off)"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    core::Settings settings;
    settings.media.cookies_from_browser = row.setting;
    const std::string answer = MediaLoginAnswer(settings, row.lang);
    EXPECT_NE(answer.find(row.shown), std::string::npos) << answer;
    if (row.setting != "bad%s") {
      EXPECT_EQ(answer.find("%s"), std::string::npos);
    }
  }
  core::Settings settings;
  EXPECT_TRUE(MediaLoginAnswer(settings, "en").starts_with("Some video sites (Instagram,"));
  EXPECT_TRUE(MediaLoginAnswer(settings, "fr").starts_with("Certains sites de vidéos"));
}

}  // namespace
}  // namespace dovrik::assistant
