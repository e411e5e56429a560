#include "assistant/internal/knowledge.h"

#include <map>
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

// The outline of every topic: severity, titles, number of causes, suggestion kinds and sections.
struct Outline {
  std::string_view key, severity, title_en, title_fr;
  size_t causes;
  std::vector<std::pair<ActKind, std::string_view>> suggestions;
};

const std::vector<Outline>& Outlines() {
  static const auto* rows = new std::vector<Outline>{
      {"network",
       "warning",
       "The connection was interrupted",
       "La connexion a été interrompue",
       3,
       {{ActKind::kRetry, ""},
        {ActKind::kFewerConnections, ""},
        {ActKind::kOpenSettings, "network"}}},
      {"timeout",
       "warning",
       "The server is not responding",
       "Le serveur ne répond pas",
       3,
       {{ActKind::kRetry, ""}, {ActKind::kIncreaseTimeout, ""}, {ActKind::kFewerConnections, ""}}},
      {"stall",
       "warning",
       "The transfer stalled",
       "Le transfert s'est bloqué",
       3,
       {{ActKind::kRetry, ""},
        {ActKind::kIncreaseTimeout, ""},
        {ActKind::kOpenSettings, "downloads"}}},
      {"dns",
       "warning",
       "The server name could not be found",
       "Le nom du serveur est introuvable",
       3,
       {{ActKind::kText, ""}, {ActKind::kRetry, ""}, {ActKind::kOpenSettings, "network"}}},
      {"tls",
       "error",
       "The secure connection could not be established",
       "La connexion sécurisée n'a pas pu être établie",
       3,
       {{ActKind::kText, ""}, {ActKind::kOpenSettings, "network"}, {ActKind::kText, ""}}},
      {"tls_expired",
       "error",
       "The server's certificate has expired",
       "Le certificat du serveur a expiré",
       2,
       {{ActKind::kText, ""}, {ActKind::kRetry, ""}, {ActKind::kText, ""}}},
      {"tls_unknown_authority",
       "error",
       "The certificate is signed by an unknown authority",
       "Le certificat est signé par une autorité inconnue",
       3,
       {{ActKind::kOpenSettings, "network"}, {ActKind::kText, ""}, {ActKind::kText, ""}}},
      {"tls_hostname",
       "error",
       "The certificate does not match the server name",
       "Le certificat ne correspond pas au nom du serveur",
       3,
       {{ActKind::kRefreshURL, ""}, {ActKind::kText, ""}, {ActKind::kText, ""}}},
      {"connection_refused",
       "warning",
       "The server refused the connection",
       "Le serveur a refusé la connexion",
       3,
       {{ActKind::kRetry, ""}, {ActKind::kText, ""}, {ActKind::kSetProxy, ""}}},
      {"offline",
       "warning",
       "No Internet connection",
       "Pas de connexion Internet",
       3,
       {{ActKind::kText, ""}, {ActKind::kRetry, ""}, {ActKind::kOpenSettings, "automation"}}},
      {"proxy",
       "error",
       "The proxy server failed",
       "Le serveur proxy a échoué",
       3,
       {{ActKind::kSetProxy, ""}, {ActKind::kText, ""}, {ActKind::kRetry, ""}}},
      {"http",
       "error",
       "The server answered with an unexpected status",
       "Le serveur a renvoyé une réponse inattendue",
       3,
       {{ActKind::kText, ""}, {ActKind::kRefreshURL, ""}, {ActKind::kRetry, ""}}},
      {"not_found",
       "error",
       "The file was not found on the server",
       "Le fichier est introuvable sur le serveur",
       3,
       {{ActKind::kRefreshURL, ""}, {ActKind::kText, ""}, {ActKind::kText, ""}}},
      {"forbidden",
       "error",
       "Access to the file was refused",
       "L'accès au fichier a été refusé",
       4,
       {{ActKind::kRefreshURL, ""}, {ActKind::kFewerConnections, ""}, {ActKind::kText, ""}}},
      {"auth_required",
       "error",
       "Authentication is required",
       "Une authentification est requise",
       3,
       {{ActKind::kOpenSettings, "credentials"}, {ActKind::kRefreshURL, ""}}},
      {"rate_limited",
       "warning",
       "The server limits the number of requests",
       "Le serveur limite le nombre de requêtes",
       3,
       {{ActKind::kFewerConnections, ""},
        {ActKind::kOpenSettings, "downloads"},
        {ActKind::kRetry, ""}}},
      {"server_error",
       "warning",
       "The server had an internal problem",
       "Le serveur a rencontré un problème interne",
       3,
       {{ActKind::kRetry, ""}, {ActKind::kFewerConnections, ""}, {ActKind::kText, ""}}},
      {"range_not_satisfiable",
       "error",
       "The server rejected the requested part of the file",
       "Le serveur a refusé la partie du fichier demandée",
       3,
       {{ActKind::kText, ""}, {ActKind::kSingleConnection, ""}, {ActKind::kRefreshURL, ""}}},
      {"file_changed",
       "warning",
       "The file changed on the server",
       "Le fichier a changé sur le serveur",
       3,
       {{ActKind::kText, ""}, {ActKind::kRefreshURL, ""}, {ActKind::kText, ""}}},
      {"not_resumable",
       "warning",
       "The download cannot be resumed",
       "Le téléchargement ne peut pas être repris",
       3,
       {{ActKind::kText, ""}, {ActKind::kSingleConnection, ""}, {ActKind::kText, ""}}},
      {"disk_full",
       "error",
       "The disk is full",
       "Le disque est plein",
       3,
       {{ActKind::kText, ""}, {ActKind::kOpenSettings, "downloads"}, {ActKind::kRetry, ""}}},
      {"permission",
       "error",
       "Permission denied on the destination folder",
       "Accès refusé au dossier de destination",
       4,
       {{ActKind::kOpenSettings, "downloads"}, {ActKind::kText, ""}, {ActKind::kRetry, ""}}},
      {"io",
       "error",
       "A disk error occurred",
       "Une erreur de disque s'est produite",
       3,
       {{ActKind::kText, ""}, {ActKind::kText, ""}, {ActKind::kRetry, ""}}},
      {"checksum_mismatch",
       "error",
       "The file is corrupted or not the expected one",
       "Le fichier est corrompu ou n'est pas celui attendu",
       3,
       {{ActKind::kText, ""}, {ActKind::kText, ""}, {ActKind::kText, ""}}},
      {"corrupted",
       "error",
       "The downloaded data is incomplete",
       "Les données téléchargées sont incomplètes",
       3,
       {{ActKind::kRetry, ""}, {ActKind::kText, ""}, {ActKind::kSingleConnection, ""}}},
      {"unsupported",
       "error",
       "This link is not supported",
       "Ce lien n'est pas pris en charge",
       3,
       {{ActKind::kText, ""},
        {ActKind::kOpenSettings, "media"},
        {ActKind::kOpenSettings, "plugins"}}},
      {"drm_protected",
       "error",
       "This content is protected (DRM)",
       "Ce contenu est protégé (DRM)",
       2,
       {{ActKind::kText, ""}, {ActKind::kText, ""}}},
      {"invalid_input",
       "error",
       "The download request is not valid",
       "La demande de téléchargement n'est pas valide",
       3,
       {{ActKind::kText, ""}, {ActKind::kRefreshURL, ""}}},
      {"unsafe_path",
       "error",
       "The file name or destination is unsafe",
       "Le nom ou la destination du fichier n'est pas sûr",
       3,
       {{ActKind::kText, ""}, {ActKind::kOpenSettings, "downloads"}, {ActKind::kText, ""}}},
      {"tool_missing",
       "error",
       "A required tool is missing",
       "Un outil nécessaire est absent",
       3,
       {{ActKind::kOpenSettings, "media"}, {ActKind::kText, ""}, {ActKind::kRetry, ""}}},
      {"tool_ytdlp",
       "error",
       "yt-dlp is missing",
       "yt-dlp est absent",
       3,
       {{ActKind::kOpenSettings, "media"}, {ActKind::kText, ""}, {ActKind::kRetry, ""}}},
      {"tool_ffmpeg",
       "error",
       "FFmpeg is missing",
       "FFmpeg est absent",
       2,
       {{ActKind::kText, ""}, {ActKind::kOpenSettings, "media"}, {ActKind::kText, ""}}},
      {"torrent",
       "warning",
       "The BitTorrent transfer failed",
       "Le transfert BitTorrent a échoué",
       4,
       {{ActKind::kOpenSettings, "torrent"}, {ActKind::kRetry, ""}, {ActKind::kText, ""}}},
      {"torrent_no_peers",
       "warning",
       "No peers found for this torrent",
       "Aucun pair trouvé pour ce torrent",
       3,
       {{ActKind::kOpenSettings, "torrent"}, {ActKind::kText, ""}, {ActKind::kRetry, ""}}},
      {"quota_exceeded",
       "warning",
       "The data quota is reached",
       "Le quota de données est atteint",
       2,
       {{ActKind::kOpenSettings, "automation"}, {ActKind::kRetry, ""}}},
      {"plugin",
       "error",
       "A plugin failed",
       "Un plugin a échoué",
       3,
       {{ActKind::kOpenSettings, "plugins"}, {ActKind::kText, ""}, {ActKind::kRetry, ""}}},
      {"canceled",
       "info",
       "The download was stopped",
       "Le téléchargement a été arrêté",
       3,
       {{ActKind::kRetry, ""}}},
      {"internal",
       "error",
       "An unexpected error occurred",
       "Une erreur inattendue s'est produite",
       2,
       {{ActKind::kRetry, ""}, {ActKind::kText, ""}, {ActKind::kText, ""}}},
      {"http_401",
       "error",
       "The server requires you to log in (401)",
       "Le serveur exige une connexion (401)",
       3,
       {{ActKind::kOpenSettings, "credentials"}, {ActKind::kRefreshURL, ""}}},
      {"http_403",
       "error",
       "Access forbidden (403)",
       "Accès interdit (403)",
       4,
       {{ActKind::kRefreshURL, ""}, {ActKind::kFewerConnections, ""}, {ActKind::kText, ""}}},
      {"http_404",
       "error",
       "File not found (404)",
       "Fichier introuvable (404)",
       3,
       {{ActKind::kRefreshURL, ""}, {ActKind::kText, ""}}},
      {"http_407",
       "error",
       "The proxy requires authentication (407)",
       "Le proxy exige une authentification (407)",
       2,
       {{ActKind::kSetProxy, ""}, {ActKind::kOpenSettings, "credentials"}}},
      {"http_410",
       "error",
       "The file is gone (410)",
       "Le fichier n'existe plus (410)",
       2,
       {{ActKind::kRefreshURL, ""}, {ActKind::kText, ""}}},
      {"http_416",
       "error",
       "Requested range not satisfiable (416)",
       "Plage demandée non satisfaisable (416)",
       2,
       {{ActKind::kText, ""}, {ActKind::kSingleConnection, ""}}},
      {"http_429",
       "warning",
       "Too many requests (429)",
       "Trop de requêtes (429)",
       3,
       {{ActKind::kFewerConnections, ""},
        {ActKind::kOpenSettings, "downloads"},
        {ActKind::kRetry, ""}}},
      {"http_500",
       "warning",
       "Internal server error (500)",
       "Erreur interne du serveur (500)",
       2,
       {{ActKind::kRetry, ""}, {ActKind::kRefreshURL, ""}}},
      {"http_502",
       "warning",
       "Bad gateway (502)",
       "Mauvaise passerelle (502)",
       2,
       {{ActKind::kRetry, ""}, {ActKind::kText, ""}}},
      {"http_503",
       "warning",
       "Service unavailable (503)",
       "Service indisponible (503)",
       3,
       {{ActKind::kRetry, ""}, {ActKind::kFewerConnections, ""}}},
      {"http_504",
       "warning",
       "Gateway timeout (504)",
       "Délai de passerelle dépassé (504)",
       2,
       {{ActKind::kRetry, ""}, {ActKind::kFewerConnections, ""}}},
      {"expired_link",
       "error",
       "The download link has expired",
       "Le lien de téléchargement a expiré",
       3,
       {{ActKind::kRefreshURL, ""}, {ActKind::kText, ""}}},
      {"status_completed", "info", "Download completed", "Téléchargement terminé", 0, {}},
      {"status_completed_warnings",
       "warning",
       "Download completed with warnings",
       "Téléchargement terminé avec des avertissements",
       0,
       {}},
      {"status_threat",
       "error",
       "Threat detected",
       "Menace détectée",
       0,
       {{ActKind::kText, ""}, {ActKind::kText, ""}}},
      {"status_paused",
       "info",
       "Download paused",
       "Téléchargement en pause",
       0,
       {{ActKind::kRetry, ""}}},
      {"status_queued",
       "info",
       "Waiting in the queue",
       "En attente dans la file",
       0,
       {{ActKind::kOpenSettings, "downloads"}, {ActKind::kText, ""}}},
      {"status_scheduled",
       "info",
       "Scheduled download",
       "Téléchargement planifié",
       0,
       {{ActKind::kText, ""}}},
      {"status_active", "info", "Download in progress", "Téléchargement en cours", 0, {}},
      {"status_slow",
       "warning",
       "The download is slow",
       "Le téléchargement est lent",
       3,
       {{ActKind::kMoreConnections, ""},
        {ActKind::kOpenSettings, "bandwidth"},
        {ActKind::kText, ""}}},
      {"status_processing", "info", "Processing", "Traitement en cours", 0, {}},
      {"status_seeding",
       "info",
       "Sharing (seeding)",
       "Partage en cours (seed)",
       0,
       {{ActKind::kOpenSettings, "torrent"}}},
      {"waiting_dependencies",
       "info",
       "Waiting for other downloads",
       "En attente d'autres téléchargements",
       0,
       {{ActKind::kText, ""}}},
      {"waiting_network",
       "info",
       "Waiting for the network",
       "En attente du réseau",
       0,
       {{ActKind::kText, ""}}},
      {"waiting_schedule",
       "info",
       "Waiting for the time window of its queue",
       "En attente de la plage horaire de sa file",
       0,
       {{ActKind::kOpenSettings, "automation"}}},
      {"waiting_quota",
       "info",
       "Waiting: data quota reached",
       "En attente : quota de données atteint",
       0,
       {{ActKind::kOpenSettings, "automation"}}},
      {"waiting_retry",
       "warning",
       "Retrying soon",
       "Nouvelle tentative bientôt",
       0,
       {{ActKind::kRetry, ""}}},
      {"waiting_metered",
       "info",
       "Waiting: metered connection",
       "En attente : connexion facturée à l'usage",
       0,
       {{ActKind::kOpenSettings, "network"}, {ActKind::kText, ""}}},
      {"waiting_disk",
       "warning",
       "Waiting for free disk space",
       "En attente d'espace disque libre",
       0,
       {{ActKind::kText, ""}, {ActKind::kOpenSettings, "downloads"}}},
      {"media_login_required",
       "error",
       "This video needs you to be signed in",
       "Cette vidéo nécessite d’être connecté",
       4,
       {{ActKind::kText, ""}, {ActKind::kOpenSettings, "media"}, {ActKind::kRetry, ""}}},
      {"media_browser_cookies",
       "error",
       "Dovrik cannot read the cookies of your browser",
       "Dovrik ne peut pas lire les cookies de votre navigateur",
       3,
       {{ActKind::kOpenSettings, "media"}, {ActKind::kText, ""}, {ActKind::kRetry, ""}}},
      {"media_geo_restricted",
       "error",
       "This video is not available in your region",
       "Cette vidéo n’est pas disponible dans votre région",
       2,
       {{ActKind::kText, ""}, {ActKind::kSetProxy, ""}}},
      {"media_unavailable",
       "error",
       "This video is no longer available",
       "Cette vidéo n’est plus disponible",
       3,
       {{ActKind::kText, ""}, {ActKind::kText, ""}}},
  };
  return *rows;
}

TEST(KbEntries, MatchTheirOutline) {
  ASSERT_EQ(Outlines().size(), 71u);
  std::map<std::string_view, const Outline*> by_key;
  for (const auto& row : Outlines()) by_key[row.key] = &row;
  for (const auto& [key, entry] : KbEntries()) {
    SCOPED_TRACE(key);
    auto it = by_key.find(key);
    ASSERT_NE(it, by_key.end());
    const Outline& want = *it->second;
    EXPECT_EQ(entry.severity, want.severity);
    EXPECT_EQ(entry.title.en, want.title_en);
    EXPECT_EQ(entry.title.fr, want.title_fr);
    EXPECT_EQ(entry.causes.size(), want.causes);
    ASSERT_EQ(entry.suggestions.size(), want.suggestions.size());
    for (size_t i = 0; i < want.suggestions.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entry.suggestions[i].act, want.suggestions[i].first);
      EXPECT_EQ(entry.suggestions[i].section, want.suggestions[i].second);
    }
  }
}

TEST(KbEntries, CountsOfTheWholeTable) {
  EXPECT_EQ(KbEntries().size(), 71u);
  EXPECT_EQ(MediaEntries().size(), 4u);
  std::map<std::string, int> severities;
  std::map<int, int> kinds, media_kinds;
  for (const auto& [key, entry] : KbEntries()) {
    const bool media = MediaEntries().contains(key);
    if (!media) ++severities[entry.severity];
    for (const auto& sug : entry.suggestions)
      ++(media ? media_kinds : kinds)[static_cast<int>(sug.act)];
  }
  EXPECT_EQ(severities, (std::map<std::string, int>{{"info", 13}, {"warning", 22}, {"error", 32}}));
  EXPECT_EQ(kinds,
            (std::map<int, int>{
                {0, 60}, {1, 30}, {2, 14}, {3, 9}, {4, 1}, {5, 4}, {6, 3}, {7, 30}, {8, 2}}));
  EXPECT_EQ(media_kinds, (std::map<int, int>{{0, 5}, {1, 2}, {6, 1}, {7, 2}}));
  for (size_t i = 1; i < core::EnumNames<ErrorKind>::kNames.size(); ++i) {
    SCOPED_TRACE(core::EnumNames<ErrorKind>::kNames[i]);
    EXPECT_NE(FindEntry(core::EnumNames<ErrorKind>::kNames[i]), nullptr);
  }
  EXPECT_NE(FindEntry("plugin"), nullptr);
  EXPECT_NE(FindEntry("quota_exceeded"), nullptr);
  for (int64_t status = 100; status < 600; ++status) {
    const std::string topic = HttpTopic(status);
    if (!topic.empty()) {
      EXPECT_NE(FindEntry(topic), nullptr) << topic;
    }
  }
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
