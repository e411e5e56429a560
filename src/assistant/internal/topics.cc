/*
 * Answers help questions about the application in English or French, with the current settings
 * filled into the text. A folded question is scored against the keywords of each topic, and the
 * winning topic's answer function turns settings and a language into text. The texts and the
 * functions that supply their values sit in two tables, which BuildTopics joins by id the first
 * time Topics runs. The tables are not changed or freed afterwards, so pointers and spans into the
 * list stay valid until the program ends. Settings are read only when an answer runs, so nothing
 * here has to be refreshed when they change.
 */
#include "assistant/internal/topics.h"

#include <map>

#include <fmt/format.h>

#include "assistant/fold.h"
#include "assistant/internal/format.h"
#include "assistant/internal/knowledge.h"
#include "assistant/internal/lang.h"

namespace dovrik::assistant {
namespace {

// One catalogue row, before BuildTopics joins it to the function that fills in its values, if it
// has one.
struct TopicText {
  // Joins the row to its entry in Answers and must match it exactly. Ids have to be unique, since
  // TextOf and FindTopic both stop at the first match.
  std::string id;
  // Searched for in a folded question, so they are written as Fold leaves text, in lower case and
  // without accents: "delai", not "délai".
  std::vector<std::string> keywords;
  // English first, then French. Both get the same argument list, so their placeholders must agree
  // in number, type and order: in the metered row each language has %s, %d, %s, %s.
  Text text;
};

// The catalogue: keywords and answer texts, in order.
const std::vector<TopicText>& Catalogue() {
  // Built on the first call and never freed, so references into it stay valid even while other
  // static objects are destroyed. The row order counts: when two topics score the same, BestTopic
  // keeps the earlier one. A phrase adds to a shorter keyword of its row: "la nuit" in a question
  // also finds "nuit", which gives the night topic 2 + 1 = 3 points. The text of the rules row is
  // empty because RulesAnswer writes that answer itself.
  static const auto* table = new std::vector<TopicText>{
      {"connections",
       {"connexion", "connexions", "connection", "connections", "segment", "segments",
        "multi-connexion", "multi-connection", "par serveur", "per server", "per host"},
       {"Dovrik splits a file into segments downloaded over several connections at once (Settings "
        "› Downloads): %d connections per download by default, at most %d per download and %d per "
        "server. More connections help with slow servers; fewer avoid being blocked by strict "
        "servers. Adaptive connections (%s) add or remove connections while the download runs.",
        "Dovrik découpe un fichier en segments téléchargés par plusieurs connexions à la fois "
        "(Paramètres › Téléchargements) : %d connexions par téléchargement par défaut, au plus %d "
        "par téléchargement et %d par serveur. Plus de connexions aident avec les serveurs lents ; "
        "moins évitent d'être bloqué par les serveurs stricts. Les connexions adaptatives (%s) en "
        "ajoutent ou en retirent pendant le téléchargement."}},
      {"max-active",
       {"simultane", "simultanes", "simultaneous", "en meme temps", "at the same time", "at once",
        "en parallele", "in parallel", "nombre de telechargements", "how many downloads",
        "max active"},
       {"Dovrik runs up to %d downloads at once (Settings › Downloads); each queue can have its "
        "own limit. The other downloads wait in their queue, and \"Start\" bypasses the limit for "
        "one download.",
        "Dovrik exécute jusqu'à %d téléchargements à la fois (Paramètres › Téléchargements) ; "
        "chaque file d'attente peut avoir sa propre limite. Les autres téléchargements attendent "
        "dans leur file, et « Démarrer » contourne la limite pour un téléchargement."}},
      {"timeouts",
       {"timeout", "timeouts", "delai", "delais", "stall", "stalled", "bloque", "bloquee", "fige",
        "hang", "hangs", "stuck"},
       {"Connection timeout: %d s, read timeout: %d s (Settings › Network). When no data arrives "
        "for %d s, Dovrik reconnects (stall timeout, Settings › Downloads). Raise them for slow or "
        "distant servers.",
        "Délai de connexion : %d s, délai de lecture : %d s (Paramètres › Réseau). Quand aucune "
        "donnée n'arrive pendant %d s, Dovrik se reconnecte (délai de blocage, Paramètres › "
        "Téléchargements). Augmentez-les pour les serveurs lents ou lointains."}},
      {"proxy",
       {"proxy", "proxies", "socks", "socks5"},
       {"Proxy mode: %s (system, none or manual; Settings › Network). A manual proxy accepts "
        "http://, https://, socks5:// and socks5h:// addresses with a credential; hosts of the "
        "bypass list are reached directly. A download can also use its own proxy.",
        "Mode du proxy : %s (système, aucun ou manuel ; Paramètres › Réseau). Un proxy manuel "
        "accepte les adresses http://, https://, socks5:// et socks5h:// avec un identifiant ; les "
        "hôtes de la liste d'exceptions sont joints directement. Un téléchargement peut aussi "
        "utiliser son propre proxy."}},
      {"dns",
       {"dns", "doh", "resolution de noms", "name resolution"},
       {"DNS mode: %s (Settings › Network): the system resolver, custom DNS servers, or DNS over "
        "HTTPS (encrypted, sent to the server you choose).",
        "Mode DNS : %s (Paramètres › Réseau) : le résolveur du système, des serveurs DNS "
        "personnalisés, ou le DNS sur HTTPS (chiffré, envoyé au serveur de votre choix)."}},
      {"metered",
       {"facturee", "facturees", "a l'usage", "metered", "forfait", "donnees mobiles",
        "mobile data", "partage de connexion", "tethering", "hotspot", "data plan", "4g", "5g"},
       {"Metered connections (detection: %s, Settings › Network): while the connection is metered, "
        "Dovrik uses at most %d connections per download, limits the speed to %s and %s new "
        "downloads.",
        "Connexions facturées à l'usage (détection : %s, Paramètres › Réseau) : tant que la "
        "connexion est facturée, Dovrik utilise au plus %d connexions par téléchargement, limite "
        "la vitesse à %s et %s les nouveaux téléchargements."}},
      {"bandwidth",
       {"limite de vitesse",
        "limiter la vitesse",
        "limiter",
        "bande passante",
        "bandwidth",
        "speed limit",
        "throttle",
        "brider",
        "debit",
        "ralentir",
        "limiter le debit",
        "vitesse maximale",
        "limit the speed",
        "limit speed",
        "limit my speed",
        "limit the download speed",
        "limit the bandwidth",
        "speed cap",
        "cap the speed",
        "max speed",
        "maximum speed"},
       {"Global speed limit: %s (Settings › Bandwidth), with %d speed rules by time of day. You "
        "can also limit a queue, a server, a source (browser, API) or a single download; higher "
        "priorities get a larger share of the bandwidth.",
        "Limite de vitesse globale : %s (Paramètres › Bande passante), avec %d règles de vitesse "
        "selon l'heure. Vous pouvez aussi limiter une file, un serveur, une source (navigateur, "
        "API) ou un seul téléchargement ; les priorités élevées reçoivent une plus grande part de "
        "la bande passante."}},
      {"night",
       {"nuit", "night", "heures creuses", "off-peak", "offpeak", "nocturne", "overnight",
        "la nuit", "at night"},
       {"To download only at night, put the downloads in the \"scheduled\" queue: it only runs "
        "during the off-peak hours (%s–%s, currently %s; Settings › Automation). You can also "
        "create a schedule that starts a queue at a given time, or speed rules by time of day "
        "(Settings › Bandwidth).",
        "Pour télécharger seulement la nuit, placez les téléchargements dans la file « scheduled » "
        ": elle ne fonctionne que pendant les heures creuses (%s–%s, actuellement %s ; Paramètres "
        "› Automatisation). Vous pouvez aussi créer une planification qui démarre une file à une "
        "heure donnée, ou des règles de vitesse selon l'heure (Paramètres › Bande passante)."}},
      {"schedules",
       {"planifier", "planification", "planifications", "schedule", "schedules", "scheduler",
        "heure fixe", "cron", "plus tard", "later"},
       {"Schedules (Settings › Automation) run once, daily, weekly or with a cron expression and "
        "can start or stop a queue, pause or resume everything, add links or change the speed "
        "limit; %d are configured. A single download can also be planned for a date (\"Start "
        "at\").",
        "Les planifications (Paramètres › Automatisation) s'exécutent une fois, chaque jour, "
        "chaque semaine ou selon une expression cron et peuvent démarrer ou arrêter une file, tout "
        "mettre en pause ou reprendre, ajouter des liens ou changer la limite de vitesse ; %d sont "
        "configurées. Un seul téléchargement peut aussi être planifié à une date (« Démarrer à "
        "»)."}},
      {"quota",
       {"quota", "quotas", "data cap", "limite de donnees", "consommation", "data usage"},
       {"Data quotas (Settings › Automation): daily %s, monthly %s. When a quota is reached Dovrik "
        "pauses the downloads or limits their speed, and goes on when the quota resets.",
        "Quotas de données (Paramètres › Automatisation) : quotidien %s, mensuel %s. Quand un "
        "quota est atteint, Dovrik met les téléchargements en pause ou limite leur vitesse, et "
        "reprend à la réinitialisation du quota."}},
      {"power",
       {"eteindre", "extinction", "veille", "hibernation", "hiberner", "shutdown", "shut down",
        "sleep", "hibernate", "power", "arreter l'ordinateur"},
       {"Dovrik can shut down, sleep or hibernate the computer when all downloads are finished "
        "(Settings › Automation › Power). It is refused unless you explicitly allow power actions "
        "(currently %s), and a %d-second countdown lets you cancel.",
        "Dovrik peut éteindre, mettre en veille ou en veille prolongée l'ordinateur quand tous les "
        "téléchargements sont finis (Paramètres › Automatisation › Alimentation). C'est refusé "
        "tant que vous n'autorisez pas explicitement les actions d'alimentation (actuellement %s), "
        "et un compte à rebours de %d secondes permet d'annuler."}},
      {"rules",
       {"regle", "regles", "rule", "rules", "automatiquement", "automatically", "automatique"},
       {"", ""}},
      {"organize",
       {"categorie", "categories", "category", "ranger", "rangement", "trier", "organiser",
        "organize", "organise", "sort", "dossier", "dossiers", "folder", "folders", "classer"},
       {"Downloads go to %s; sorting by type into sub-folders (Video, Music, Documents...) is %s, "
        "by site %s, by date \"%s\" (Settings › Organization). Rename templates and rules give "
        "finer control.",
        "Les téléchargements vont dans %s ; le rangement par type dans des sous-dossiers (Vidéos, "
        "Musique, Documents…) est %s, par site %s, par date « %s » (Paramètres › Organisation). "
        "Les modèles de nom et les règles permettent d'aller plus loin."}},
      {"duplicates",
       {"doublon", "doublons", "duplicate", "duplicates", "en double", "deux fois", "twice"},
       {"Dovrik warns before adding an address that was already downloaded (Settings › Downloads, "
        "duplicates), and detects identical files by their SHA-256 after the download; nothing is "
        "ever deleted automatically. The Clean-up page lists the duplicates.",
        "Dovrik prévient avant d'ajouter une adresse déjà téléchargée (Paramètres › "
        "Téléchargements, doublons), et détecte les fichiers identiques par leur SHA-256 après le "
        "téléchargement ; rien n'est jamais supprimé automatiquement. La page Nettoyage liste les "
        "doublons."}},
      {"trash",
       {"corbeille", "trash", "supprimer", "suppression", "delete", "restaurer", "restore",
        "effacer"},
       {"Deleted files go to the Dovrik trash (%s) and are kept %d days; you can restore them from "
        "the Clean-up page. Secure deletion overwrites a file before removing it.",
        "Les fichiers supprimés vont dans la corbeille de Dovrik (%s) et y restent %d jours ; vous "
        "pouvez les restaurer depuis la page Nettoyage. La suppression sécurisée écrase un fichier "
        "avant de l'effacer."}},
      {"checksum",
       {"checksum", "somme de controle", "sha256", "sha-256", "md5", "sha1", "hash", "integrite",
        "integrity", "verifier", "verify", "corrompu", "corrupted"},
       {"Dovrik verifies the expected checksum of a download when you give one or when the server "
        "or a metalink publishes one (%s), and computes the SHA-256 of every completed file (%s). "
        "\"Verify\" checks a completed download again.",
        "Dovrik vérifie la somme de contrôle attendue d'un téléchargement quand vous en donnez une "
        "ou quand le serveur ou un metalink en publie une (%s), et calcule le SHA-256 de chaque "
        "fichier terminé (%s). « Vérifier » contrôle de nouveau un téléchargement terminé."}},
      {"security",
       {"antivirus", "virus", "securite", "security", "malware", "dangereux", "danger", "dangerous",
        "mark of the web", "quarantaine", "quarantine", "safe", "fiable"},
       {"Dovrik flags executables, disguised extensions and names with invisible characters, marks "
        "downloaded files as coming from the Internet (%s), and can scan them with your antivirus "
        "(mode %s). Infected files are moved to quarantine. These checks never replace caution: "
        "only open files from sources you trust.",
        "Dovrik signale les exécutables, les extensions déguisées et les noms à caractères "
        "invisibles, marque les fichiers téléchargés comme venant d'Internet (%s), et peut les "
        "analyser avec votre antivirus (mode %s). Les fichiers infectés sont placés en "
        "quarantaine. Ces contrôles ne remplacent pas la prudence : n'ouvrez que des fichiers de "
        "sources de confiance."}},
      {"browser",
       {"extension", "navigateur", "browser", "chrome", "firefox", "edge", "chromium", "capture",
        "intercepter", "intercept"},
       {"The Dovrik browser extension (Chrome, Edge, Chromium, Firefox) hands downloads over to "
        "Dovrik (capture %s) for %d file types, with their cookies when allowed (%s), and detects "
        "videos on pages. Hold Alt while clicking to let the browser download a file itself.",
        "L'extension de navigateur Dovrik (Chrome, Edge, Chromium, Firefox) confie les "
        "téléchargements à Dovrik (capture %s) pour %d types de fichiers, avec leurs cookies si "
        "autorisé (%s), et détecte les vidéos des pages. Maintenez Alt en cliquant pour laisser le "
        "navigateur télécharger lui-même un fichier."}},
      {"torrent",
       {"torrent", "torrents", "magnet", "seed", "seeding", "ratio", "dht", "pair", "pairs", "peer",
        "peers", "bittorrent"},
       {"BitTorrent (%s, Settings › BitTorrent): DHT %s, PEX %s, encryption %s, up to %d peers per "
        "torrent. After the download, Dovrik shares the torrent until a ratio of %.1f (0 = no "
        "sharing). You can choose the files of a torrent and their priority.",
        "BitTorrent (%s, Paramètres › BitTorrent) : DHT %s, PEX %s, chiffrement %s, jusqu'à %d "
        "pairs par torrent. Après le téléchargement, Dovrik partage le torrent jusqu'à un ratio de "
        "%.1f (0 = pas de partage). Vous pouvez choisir les fichiers d'un torrent et leur "
        "priorité."}},
      {"media",
       {"youtube", "video", "videos", "yt-dlp", "ytdlp", "ffmpeg", "sous-titres", "sous-titre",
        "subtitles", "playlist", "resolution", "qualite", "quality", "hls", "dash", "m3u8"},
       {"Video and audio sites are downloaded with yt-dlp (Dovrik can manage a verified copy), and "
        "HLS/DASH streams natively; FFmpeg merges, converts and embeds subtitles. Preferences "
        "(Settings › Video & audio): up to %dp in %s, audio %s, subtitles %s. Protected (DRM) "
        "content is never downloaded.",
        "Les sites vidéo et audio sont téléchargés avec yt-dlp (Dovrik peut gérer une copie "
        "vérifiée), et les flux HLS/DASH nativement ; FFmpeg fusionne, convertit et intègre les "
        "sous-titres. Préférences (Paramètres › Vidéo et audio) : jusqu'à %dp en %s, audio %s, "
        "sous-titres %s. Les contenus protégés (DRM) ne sont jamais téléchargés."}},
      {"remote",
       {"a distance", "remote", "telephone", "phone", "smartphone", "tablette", "tablet", "qr",
        "autre ordinateur", "another computer"},
       {"Remote access (%s, Settings › Remote access) lets a phone or another computer use the "
        "Dovrik interface over HTTPS (port %d) with a password; pair a phone by scanning the QR "
        "code. It is off by default.",
        "L'accès à distance (%s, Paramètres › Accès à distance) permet à un téléphone ou à un "
        "autre ordinateur d'utiliser l'interface de Dovrik en HTTPS (port %d) avec un mot de passe "
        "; associez un téléphone en scannant le code QR. Il est désactivé par défaut."}},
      {"resume",
       {"reprendre", "reprise", "resume", "resuming", "pause", "interrompu", "interrupted", "crash",
        "coupure", "redemarrer", "restart"},
       {"Dovrik saves the progress of every download safely: after a pause, a network cut or a "
        "crash it resumes where it stopped, as long as the server supports byte ranges. When the "
        "link expired, use \"Refresh link\" from the browser: the download keeps its progress.",
        "Dovrik enregistre la progression de chaque téléchargement en sécurité : après une pause, "
        "une coupure réseau ou un plantage, il reprend là où il s'était arrêté, tant que le "
        "serveur accepte les plages d'octets. Quand le lien a expiré, utilisez « Actualiser le "
        "lien » depuis le navigateur : le téléchargement garde sa progression."}},
      {"privacy",
       {"historique", "history", "vie privee", "privacy", "confidentialite", "cookies",
        "donnees personnelles", "personal data", "telemetrie", "telemetry", "tracking"},
       {"Dovrik has no telemetry and contacts no server you did not ask for. Cookies and "
        "authorization headers are stored encrypted and erased after completion (%s); the history "
        "is kept %s days (none = forever). Settings › Privacy & security shows and clears the "
        "stored data.",
        "Dovrik n'a aucune télémétrie et ne contacte aucun serveur que vous n'avez pas demandé. "
        "Les cookies et en-têtes d'autorisation sont stockés chiffrés et effacés à la fin (%s) ; "
        "l'historique est conservé %s jours (aucun = pour toujours). Paramètres › Confidentialité "
        "et sécurité montre et efface les données stockées."}},
      {"assistant",
       {"intelligence artificielle", "artificial intelligence", "llm", "openai", "anthropic",
        "claude", "ollama", "chatgpt", "lm studio", "modele de langage", "language model"},
       {"The local assistant works offline. Optionally you can connect a language model (an "
        "OpenAI-compatible endpoint such as LM Studio, Anthropic, or Ollama on your computer) in "
        "Settings › Assistant: nothing is sent before you give your consent, and secrets are "
        "always removed. Current provider: %s, consent %s.",
        "L'assistant local fonctionne hors ligne. Vous pouvez si vous le souhaitez connecter un "
        "modèle de langage (un service compatible OpenAI comme LM Studio, Anthropic, ou Ollama sur "
        "votre ordinateur) dans Paramètres › Assistant : rien n'est envoyé avant votre "
        "consentement, et les secrets sont toujours retirés. Fournisseur actuel : %s, consentement "
        "%s."}},
      {"add",
       {"ajouter", "ajouter un telechargement", "nouveau telechargement", "coller un lien",
        "coller", "glisser", "deposer", "add a download", "add download", "add downloads",
        "new download", "add a link", "paste a link", "paste", "drag", "drop"},
       {"To add a download, click Add and paste its address, drop a link, a .torrent or a "
        ".metalink file on the window, or let the browser extension capture the downloads of your "
        "browser (Settings › Browser integration). For a list of links, use Add › Import.",
        "Pour ajouter un téléchargement, cliquez sur Ajouter et collez son adresse, déposez un "
        "lien, un fichier .torrent ou .metalink sur la fenêtre, ou laissez l'extension du "
        "navigateur capturer les téléchargements de votre navigateur (Paramètres › Intégration "
        "navigateur). Pour une liste de liens, utilisez Ajouter › Importer."}},
      {"import",
       {"importer", "import", "exporter", "export", "liste de liens", "list of links", "links list",
        "csv", "fichier texte", "text file"},
       {"Import links from a text, CSV, JSON, HTML, metalink or session file (Add › Import), or "
        "paste them; Dovrik skips duplicates and can group them. Export the list of downloads as "
        "JSON, CSV or text, or the whole session.",
        "Importez des liens depuis un fichier texte, CSV, JSON, HTML, metalink ou de session "
        "(Ajouter › Importer), ou collez-les ; Dovrik ignore les doublons et peut les grouper. "
        "Exportez la liste des téléchargements en JSON, CSV ou texte, ou la session complète."}},
      {"updates",
       {"mise a jour", "mises a jour", "mettre a jour", "update", "updates", "upgrade",
        "nouvelle version", "new version"},
       {"Updates are signed and verified before being installed. Automatic checks are %s (Settings "
        "› Updates): without them Dovrik never contacts the update server; \"Check now\" asks "
        "once.",
        "Les mises à jour sont signées et vérifiées avant d'être installées. La vérification "
        "automatique est %s (Paramètres › Mises à jour) : sans elle Dovrik ne contacte jamais le "
        "serveur de mises à jour ; « Vérifier maintenant » demande une fois."}},
      {"queues",
       {"file d'attente", "files d'attente", "queue", "queues", "priorite", "priority", "ordre",
        "order"},
       {"Queues group downloads with their own limit of simultaneous downloads, speed limit and "
        "folder; inside a queue, downloads start by priority then by date. The \"scheduled\" queue "
        "only runs during off-peak hours. Drag downloads to reorder them or change their priority.",
        "Les files d'attente regroupent des téléchargements avec leur propre nombre de "
        "téléchargements simultanés, leur limite de vitesse et leur dossier ; dans une file, les "
        "téléchargements démarrent par priorité puis par date. La file « scheduled » ne fonctionne "
        "qu'aux heures creuses. Faites glisser les téléchargements pour les réordonner ou changez "
        "leur priorité."}},
  };
  return *table;
}

// These words are set into the middle of sentences and parentheses, so they start in lower case.
const Text kOn{"on", "activé"};
const Text kOff{"off", "désactivé"};
const Text kNone{"none", "aucun"};

// Gives a word and not the bool, because the texts hold a %s where a switch is shown.
std::string OnOff(bool on, std::string_view lang) { return (on ? kOn : kOff).In(lang); }

// A limit of zero or less counts as no limit, so 0 gives "none" or "aucun" and not a size of zero
// bytes.
std::string BytesOrNone(int64_t n, std::string_view lang) {
  return n > 0 ? FormatBytes(lang, n) : kNone.In(lang);
}

// Walks the catalogue in order and returns a reference into it, without a copy. An id that matches
// no row is not reported: it gives a shared empty text, not a null or an exception, so a
// misspelled id in Answers goes unnoticed until someone reads the answer.
const Text& TextOf(std::string_view id) {
  for (const TopicText& t : Catalogue()) {
    if (t.id == id) return t.text;
  }
  // Static, because the function returns a reference: a plain local would be gone by the time the
  // caller used it.
  static const Text empty;
  return empty;
}

// Builds its answer with the {} fields of fmt instead of a catalogue text, and puts the shared
// example sentences into it. It has the signature of Answer, so the table can hold it by name like
// the lambdas.
std::string RulesAnswer(const core::Settings& s, std::string_view lang) {
  // The size of the whole list, without looking at the rules themselves; an empty list reads as 0.
  const int64_t n = static_cast<int64_t>(s.organize.rules.size());
  // The French text shows one example and the English one two, so the argument lists differ: the
  // count and the French example here, the count, the English and the French example below. Each
  // {} takes the next argument in turn.
  if (IsFrench(lang)) {
    return fmt::format(
        "Les règles (Automatisation › Règles) agissent sur les nouveaux téléchargements selon le "
        "site, l'extension, le type, la taille ou l'adresse : elles choisissent le dossier, la "
        "file, la priorité, la vitesse ou le nombre de connexions, ajoutent des étiquettes, des "
        "actions après téléchargement, ou laissent le téléchargement au navigateur. {} règles sont "
        "configurées. Décrivez-en une en une phrase, par exemple « {} », et l'assistant la "
        "construit.",
        n, kRuleExampleFR);
  }
  // Reached for any language that IsFrench does not accept, which makes English the default.
  return fmt::format(
      "Rules (Automation › Rules) act on new downloads by site, extension, type, size or address: "
      "they choose the folder, the queue, the priority, the speed or the number of connections, "
      "add tags, post-download actions, or leave the download to the browser. {} rules are "
      "configured. Describe one in a sentence, for example \"{}\" or \"{}\", and the assistant "
      "builds it.",
      n, kRuleExampleEN, kRuleExampleFR);
}

using Answer = std::function<std::string(const core::Settings&, std::string_view)>;

// The settings each answer shows, by topic.
const std::map<std::string, Answer, std::less<>>& Answers() {
  using S = const core::Settings&;
  using L = std::string_view;
  // Keyed by the ids of the catalogue. The lambdas capture nothing and read the settings they are
  // given at the moment of the call. Their arguments must follow the order of the placeholders in
  // the text, as only the position ties a value to its place. A topic left out here is answered
  // with its fixed text, as "resume" and "queues" are. An id without a catalogue row would never
  // be reached, because BuildTopics starts from the rows.
  static const auto* table = new std::map<std::string, Answer, std::less<>>{
      {"connections",
       [](S s, L l) {
         // Three numbers in a row, so swapping two would still compile and only read wrongly. With
         // 8, 16 and 6, the text says 8 connections by default, at most 16 per download and 6 per
         // server.
         return TextOf("connections")
             .Inf(l, s.downloads.default_connections, s.downloads.max_connections_per_task,
                  s.downloads.max_connections_per_host, OnOff(s.downloads.adaptive_connections, l));
       }},
      {"max-active", [](S s, L l) { return TextOf("max-active").Inf(l, s.downloads.max_active); }},
      {"timeouts",
       [](S s, L l) {
         // The third value comes from the download settings and not the network ones, and the text
         // names that other settings page for it. With 30, 60 and 45, it says that a reconnection
         // follows 45 s without data.
         return TextOf("timeouts")
             .Inf(l, s.network.connect_timeout_sec, s.network.read_timeout_sec,
                  s.downloads.stall_timeout_sec);
       }},
      {"proxy",
       [](S s, L l) { return TextOf("proxy").Inf(l, SettingLabel(s.network.proxy.mode, l)); }},
      {"dns", [](S s, L l) { return TextOf("dns").Inf(l, SettingLabel(s.network.dns.mode, l)); }},
      {"metered",
       [](S s, L l) {
         const core::MeteredSettings& m = s.network.metered;
         // Verbs, not on/off words, because they complete the sentence: "and pauses new
         // downloads", or in French "et met en pause les nouveaux téléchargements".
         const Text pauses{"pauses", "met en pause"};
         const Text starts{"still starts", "démarre quand même"};
         // The connection count fills the only %d of this text. The speed limit goes through
         // LimitText because its place is a %s, and pause_queues picks the verb for the last one.
         return TextOf("metered").Inf(l, SettingLabel(m.mode, l), m.max_connections,
                                      LimitText(l, m.speed_limit),
                                      (m.pause_queues ? pauses : starts).In(l));
       }},
      {"bandwidth",
       [](S s, L l) {
         // Counts only the rules that are enabled, as adding the flag adds 0 or 1: with three
         // rules and one switched off, the text says 2.
         int64_t rules = 0;
         for (const auto& r : s.bandwidth.schedule) rules += r.enabled;
         return TextOf("bandwidth").Inf(l, LimitText(l, s.bandwidth.global_limit), rules);
       }},
      {"night",
       [](S s, L l) {
         // The hours are shown even when the off-peak switch is off; the third value then says so,
         // as "currently off".
         const auto& o = s.automation.off_peak;
         return TextOf("night").Inf(l, o.start, o.end, OnOff(o.enabled, l));
       }},
      {"schedules",
       [](S s, L l) {
         // Takes the size of the whole list, unlike the bandwidth answer, which leaves out the
         // disabled rules. The cast gives a signed 64-bit count, the type used there too.
         return TextOf("schedules").Inf(l, static_cast<int64_t>(s.automation.schedules.size()));
       }},
      {"quota",
       [](S s, L l) {
         // The two limits are independent: a daily limit of 0 with a monthly one set reads "daily
         // none", followed by the monthly size.
         const auto& q = s.automation.quotas;
         return TextOf("quota").Inf(l, BytesOrNone(q.daily_limit_bytes, l),
                                    BytesOrNone(q.monthly_limit_bytes, l));
       }},
      {"power",
       [](S s, L l) {
         // The countdown is given even when power actions are not allowed, as the sentence
         // describes both conditions together.
         return TextOf("power").Inf(l, OnOff(s.automation.power.allow, l),
                                    s.automation.power.countdown_sec);
       }},
      {"rules", RulesAnswer},
      {"organize",
       [](S s, L l) {
         // The folder and the date setting go in as they are stored, the two switches as words.
         // The text puts quotation marks around by_date, so its raw value stands apart from the
         // sentence.
         return TextOf("organize")
             .Inf(l, s.downloads.default_dir, OnOff(s.organize.by_category, l),
                  OnOff(s.organize.by_domain, l), s.organize.by_date);
       }},
      {"trash",
       [](S s, L l) {
         // The retention is stated in days even when the trash is off, after the word that says
         // so.
         return TextOf("trash").Inf(l, OnOff(s.organize.trash.enabled, l),
                                    s.organize.trash.retention_days);
       }},
      {"checksum",
       [](S s, L l) {
         // Two separate switches, in the order of the text: the first is for comparing a download
         // with an expected checksum, the second for computing the SHA-256 of completed files. One
         // can be on without the other.
         return TextOf("checksum")
             .Inf(l, OnOff(s.downloads.verify_checksums, l), OnOff(s.downloads.compute_sha256, l));
       }},
      {"security",
       [](S s, L l) {
         // The scan mode does not go through SettingLabel, so both languages show the stored word.
         return TextOf("security")
             .Inf(l, OnOff(s.security.mark_of_the_web, l), s.security.av_scan.mode);
       }},
      {"browser",
       [](S s, L l) {
         // Only the number of file types is shown, not their names, so the answer stays short
         // however long the list is.
         return TextOf("browser").Inf(l, OnOff(s.browser.intercept_enabled, l),
                                      static_cast<int64_t>(s.browser.file_types.size()),
                                      s.browser.send_cookies);
       }},
      {"torrent",
       [](S s, L l) {
         // The three switches become words and the encryption mode a label, such as "preferred"
         // for "prefer". The ratio is passed as a number for the %.1f of the text, which shows one
         // decimal; a ratio of 0 is the case the text explains as no sharing.
         const auto& t = s.torrent;
         return TextOf("torrent").Inf(l, OnOff(t.enabled, l), OnOff(t.dht, l), OnOff(t.pex, l),
                                      SettingLabel(t.encryption, l), t.max_peers, t.seed_ratio);
       }},
      {"media",
       [](S s, L l) {
         // The height stands right before a "p" that belongs to the text, so 1080 reads "1080p".
         const auto& m = s.media;
         // fmt::join puts the comma only between languages: "fr" and "en" give "fr, en", one
         // language stands alone and an empty list gives an empty string.
         return TextOf("media").Inf(l, m.preferred_max_height, m.preferred_container,
                                    m.audio_format,
                                    fmt::format("{}", fmt::join(m.subtitle_languages, ", ")));
       }},
      {"remote",
       [](S s, L l) {
         // The port is shown whether or not remote access is on, so it can be read before the
         // access is switched on.
         return TextOf("remote").Inf(l, OnOff(s.api.remote.enabled, l), s.api.remote.port);
       }},
      {"privacy",
       [](S s, L l) {
         const auto& p = s.privacy;
         // The retention is passed as a string because its place must hold either a number or a
         // word. A value of 30 reads "30 days"; 0 or less reads "none", which the text itself
         // explains as forever.
         return TextOf("privacy").Inf(
             l, OnOff(p.clear_session_data_on_complete, l),
             p.history_retention_days > 0 ? std::to_string(p.history_retention_days) : kNone.In(l));
       }},
      {"assistant",
       [](S s, L l) {
         // An empty provider and the value "none" are treated alike and read "none" or "aucun".
         // Any other value gets its label from SettingLabel. The consent is shown in both cases.
         const std::string& p = s.assistant.provider;
         return TextOf("assistant")
             .Inf(l, p.empty() || p == "none" ? kNone.In(l) : SettingLabel(p, l),
                  OnOff(s.assistant.consent, l));
       }},
      {"updates",
       [](S s, L l) { return TextOf("updates").Inf(l, OnOff(s.updates.auto_check, l)); }},
  };
  return *table;
}

// Joins the catalogue to the answer functions, with the media login topic in front and the rest in
// catalogue order. Being first, the login topic wins any tie in BestTopic. The topics own copies
// of their ids and keywords, but the functions taken from Answers still look up their text in the
// catalogue when they are called, so that table has to outlive them.
std::vector<Topic> BuildTopics() {
  std::vector<Topic> out;
  Topic login{.id = std::string(kMediaLoginTopic), .answer = MediaLoginAnswer};
  // emplace_back builds a std::string from each view. That conversion is explicit, so push_back
  // with the view would not compile.
  for (std::string_view k : MediaLoginKeywords()) login.keywords.emplace_back(k);
  // Added before the loop, which is what puts it at the front; login is not read again after the
  // move.
  out.push_back(std::move(login));
  for (const TopicText& t : Catalogue()) {
    Topic topic{.id = t.id, .keywords = t.keywords};
    // Finding no entry is a normal case and not an error: such a topic has no setting to show.
    auto answer = Answers().find(t.id);
    if (answer != Answers().end()) {
      topic.answer = answer->second;
    } else {  // a fixed text
      // The closure holds its own copy of the text and ignores the settings. It has no values to
      // fill in, so a row that ends up here must be free of placeholders; adding one to its text
      // calls for an entry in Answers as well.
      topic.answer = [text = t.text](const core::Settings&, std::string_view l) {
        return text.In(l);
      };
    }
    out.push_back(std::move(topic));
  }
  return out;
}

}  // namespace

// Hands out a view of the one shared list. The first call builds it, and C++ runs the
// initialization of a local static once even when several threads arrive together. Callers may
// keep the span or pointers into it, but do not own them.
std::span<const Topic> Topics() {
  // Allocated and never deleted, so no destructor takes the list away from code that still runs at
  // exit.
  static const auto* topics = new std::vector<Topic>(BuildTopics());
  return *topics;
}

// An exact, case-sensitive search in list order. The pointer refers into the shared list, so it
// must not be deleted; null means that no topic has this id.
const Topic* FindTopic(std::string_view id) {
  for (const Topic& t : Topics()) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Adds up the keywords found, each weighted by its number of words, so that a precise phrase
// outweighs a loose word. For "resolution de noms", the dns topic gets 3 points and the media
// topic 1, from "resolution" alone. The question must already be folded, as the keywords are
// written that way. A score of 0 means that nothing matched.
int64_t TopicScore(const Topic& topic, std::string_view folded_question) {
  int64_t score = 0;
  for (const std::string& k : topic.keywords) {
    // Two spaces make 1 + 2 = 3 points. A keyword counts once however often the question repeats
    // it, but overlapping keywords all count: "limiter la vitesse" gives 3 and the "limiter"
    // inside it 1 more, 4 in all.
    if (ContainsWord(folded_question, k)) score += 1 + std::count(k.begin(), k.end(), ' ');
  }
  return score;
}

// Scores the whole list and keeps the highest. In "limiter la vitesse la nuit", bandwidth gets 4
// points and night 3 ("la nuit" 2, "nuit" 1), so the answer on speed limits goes before the one on
// off-peak hours.
const Topic* BestTopic(std::string_view folded_question) {
  const Topic* best = nullptr;
  // Starting from 0, with a strict comparison below, leaves best null for a question that holds no
  // keyword. Callers have to expect that.
  int64_t best_score = 0;
  for (const Topic& t : Topics()) {
    const int64_t score = TopicScore(t, folded_question);
    // Strictly greater, so the first of equals stays: a question with only "pause" and "proxy"
    // gives one point to each topic, and proxy stays ahead of resume because its row comes
    // earlier. With >= the last of equals would win, and a topic with 0 points could be picked.
    if (score > best_score) {
      best = &t;
      best_score = score;
    }
  }
  return best;
}

// Puts a stored setting value into words: first from the table, then as a name that is the same in
// both languages, and last as the value itself. A value unknown here is thus shown raw and does
// not fail, so a new mode still gives a readable answer before it has a label.
std::string SettingLabel(std::string_view value, std::string_view lang) {
  // One table serves several settings, so a value such as "auto" reads the same for any of them,
  // and a change of wording reaches all the answers that show it. std::less<> lets find take the
  // string_view directly; with the default comparison the lookup below would not compile.
  static const auto* labels = new std::map<std::string, Text, std::less<>>{
      {"system", {"system", "système"}},
      {"none", {"none", "aucun"}},
      {"manual", {"manual", "manuel"}},
      {"custom", {"custom", "personnalisé"}},
      {"doh", {"DNS over HTTPS", "DNS sur HTTPS"}},
      {"auto", {"automatic", "automatique"}},
      {"on", {"on", "activé"}},
      {"off", {"off", "désactivé"}},
      {"prefer", {"preferred", "préféré"}},
      {"require", {"required", "obligatoire"}},
      {"disable", {"disabled", "désactivé"}},
      {"", {"none", "aucun"}},
  };
  // The empty value has an entry of its own, so it reads "none" or "aucun" and does not fall
  // through to the last line as an empty string.
  if (auto it = labels->find(value); it != labels->end()) return it->second.In(lang);
  // Names need no translation, so lang plays no part from here on; these lines only set the
  // capitals.
  if (value == "ollama") return "Ollama";
  if (value == "openai") return "OpenAI";
  if (value == "anthropic") return "Anthropic";
  return std::string(value);
}

}  // namespace dovrik::assistant
