/*
 * Holds the assistant's built-in knowledge and finds the right piece for a warning code, an HTTP
 * status, a failed media task or a question about signing in. The tables are built on first use
 * and then stay for the life of the process, so the lookups can hand out plain pointers into them.
 * Topic functions turn a failure into a short string and return an empty one when they have no
 * topic, while table lookups return null. Texts exist in English and French, and a language is
 * chosen only where a finished answer is built.
 */
#include "assistant/internal/knowledge.h"

#include <array>

#include "assistant/internal/knowledge_entries.h"
#include "core/cookie_source.h"
#include "core/errors.h"
#include "core/text.h"

namespace dovrik::assistant {
namespace {

using core::ErrorKind;

// KbEntries runs this once, and it in turn triggers the building of the media table. MediaEntries
// must therefore not call KbEntries, since re-entering a static that is still being initialized is
// undefined behavior.
EntryTable BuildKbEntries() {
  // Works on a copy that the media entries are added to. An emplace leaves an existing key
  // untouched, so if a key were ever shared, the main entry would win silently.
  EntryTable out = internal::MainEntries();
  // Media keys differ from every other key: the merge replaces nothing.
  for (const auto& [key, entry] : MediaEntries()) out.emplace(key, entry);
  return out;
}

// Maps a warning code to its English text, then its French one. The order within each pair
// matters, as nothing else marks the language. The transparent std::less<> lets a string_view be
// looked up without building a std::string.
const std::map<std::string, Text, std::less<>>& WarningTexts() {
  // Allocated once and deliberately not freed: initialization of a local static is thread-safe,
  // and without a destructor the pointers handed out stay valid even while the program shuts down.
  static const auto* table = new std::map<std::string, Text, std::less<>>{
      {"executable",
       {"This file is a program or a script: open it only if you trust its source.",
        "Ce fichier est un programme ou un script : ne l'ouvrez que si vous faites confiance à sa "
        "source."}},
      {"double_extension",
       {"The name hides an executable behind a document extension (such as invoice.pdf.exe), a "
        "classic trick of malware.",
        "Le nom cache un exécutable derrière une extension de document (comme facture.pdf.exe), "
        "une ruse classique des logiciels malveillants."}},
      {"rtl_override",
       {"The name contains invisible characters that reverse the text, used to disguise the real "
        "extension.",
        "Le nom contient des caractères invisibles qui inversent le texte, utilisés pour déguiser "
        "la vraie extension."}},
      {"type_mismatch",
       {"The content of the file does not match its extension.",
        "Le contenu du fichier ne correspond pas à son extension."}},
      {"name_fixed",
       {"Dovrik corrected an inconsistent file name.",
        "Dovrik a corrigé un nom de fichier incohérent."}},
      {"duplicate_hash",
       {"An identical file (same SHA-256) was already downloaded.",
        "Un fichier identique (même SHA-256) a déjà été téléchargé."}},
      {"duplicate_url",
       {"The same address was already downloaded.", "La même adresse a déjà été téléchargée."}},
      {"av_infected",
       {"The antivirus detected a threat in this file.",
        "L'antivirus a détecté une menace dans ce fichier."}},
      {"av_unavailable",
       {"The antivirus could not scan the file.", "L'antivirus n'a pas pu analyser le fichier."}},
      {"not_resumable",
       {"The server does not support resuming: an interruption restarts the download from zero.",
        "Le serveur ne permet pas la reprise : une interruption fait recommencer le téléchargement "
        "depuis le début."}},
      {"slow_server", {"The server is slow.", "Le serveur est lent."}},
      {"checksum_skipped",
       {"The checksum could not be verified.", "La somme de contrôle n'a pas pu être vérifiée."}},
      {"post_action_failed",
       {"A post-download action failed (see the log).",
        "Une action après téléchargement a échoué (voir le journal)."}},
      {"dependency_failed",
       {"A download this one depends on failed.",
        "Un téléchargement dont celui-ci dépend a échoué."}},
      {"collision_skipped",
       {"A file with the same name already existed and was kept.",
        "Un fichier du même nom existait déjà et a été conservé."}},
      {"secrets_not_stored",
       {"The session data (cookies) could not be stored encrypted: it is only kept in memory until "
        "Dovrik stops.",
        "Les données de session (cookies) n'ont pas pu être stockées chiffrées : elles ne sont "
        "gardées en mémoire que jusqu'à l'arrêt de Dovrik."}},
      {"hook_unavailable",
       {"An optional feature was not available for this download.",
        "Une fonction optionnelle n'était pas disponible pour ce téléchargement."}},
      {"file_changed",
       {"The file changed on the server during the download, which restarted from zero.",
        "Le fichier a changé sur le serveur pendant le téléchargement, qui a recommencé depuis le "
        "début."}},
      {"ffmpeg_missing",
       {"FFmpeg is missing: the media was saved without post-processing.",
        "FFmpeg est absent : le média a été enregistré sans post-traitement."}},
      {"plugin_failed", {"A plugin step failed.", "Une étape d'un plugin a échoué."}},
      {"metalink_partial",
       {"Some files of the metalink could not be added.",
        "Certains fichiers du metalink n'ont pas pu être ajoutés."}},
  };
  return *table;
}

// Only a few warning codes have something the user can do about them; for the others the lookup
// gives null. The {n} is still in the text when it leaves this file, so whoever shows it has to
// put in the number. The last field names a settings section and is filled only for the action
// that opens the settings.
const std::map<std::string, SugDef, std::less<>>& WarningSuggestions() {
  static const auto* table = new std::map<std::string, SugDef, std::less<>>{
      {"slow_server", SugDef{{"Use more connections ({n}) for slow servers.",
                              "Utilisez plus de connexions ({n}) pour les serveurs lents."},
                             ActKind::kMoreConnections,
                             ""}},
      {"not_resumable", SugDef{{"Use a single connection ({n}) and avoid pausing.",
                                "Utilisez une seule connexion ({n}) et évitez les pauses."},
                               ActKind::kSingleConnection,
                               ""}},
      {"ffmpeg_missing",
       SugDef{{"Install FFmpeg or set its path in Settings › Video & audio.",
               "Installez FFmpeg ou indiquez son chemin dans Paramètres › Vidéo et audio."},
              ActKind::kOpenSettings,
              "media"}},
  };
  return *table;
}

// The phrases are lower case and without accents ("etre connecte"), so they match only text that
// was folded the same way. The size must follow the list: a larger number would compile and add
// empty strings, and an empty string is found in any text.
constexpr std::array<std::string_view, 28> kMediaLoginKeywords = {"instagram",
                                                                  "tiktok",
                                                                  "facebook",
                                                                  "twitter",
                                                                  "reddit",
                                                                  "vimeo",
                                                                  "login required",
                                                                  "login wall",
                                                                  "sign in to confirm",
                                                                  "not a bot",
                                                                  "need to sign in",
                                                                  "need to log in",
                                                                  "must be signed in",
                                                                  "must be logged in",
                                                                  "private video",
                                                                  "private post",
                                                                  "age restricted",
                                                                  "age-restricted",
                                                                  "members only",
                                                                  "connexion requise",
                                                                  "etre connecte",
                                                                  "video privee",
                                                                  "publication privee",
                                                                  "verification d'age",
                                                                  "cookies du navigateur",
                                                                  "browser cookies",
                                                                  "cookies from browser",
                                                                  "cookies of the browser"};

// Each language holds one %s, which MediaLoginAnswer replaces with the current browser setting. A
// translation needs to keep exactly that one placeholder, or the answer loses the value.
const Text kMediaLoginAnswer = {
    "Some video sites (Instagram, TikTok, Facebook, X, private or age-restricted videos...) only "
    "give a video to signed-in users. Dovrik can send your session in two ways: the Dovrik button "
    "on the video in your browser (the extension sends the cookies of that page, for that site "
    "only), or the cookies of a browser read by yt-dlp (Settings › Video & audio › Cookies of the "
    "browser, currently %s). Firefox works best for the second way: recent Chrome and Edge on "
    "Windows encrypt their cookies in a way yt-dlp may not read.",
    "Certains sites de vidéos (Instagram, TikTok, Facebook, X, vidéos privées ou soumises à un âge "
    "minimum…) ne fournissent une vidéo qu’aux utilisateurs connectés. Dovrik peut transmettre "
    "votre session de deux façons : le bouton Dovrik sur la vidéo dans votre navigateur "
    "(l’extension envoie les cookies de cette page, pour ce site seulement), ou les cookies d’un "
    "navigateur lus par yt-dlp (Paramètres › Vidéo et audio › Cookies du navigateur, "
    "actuellement : %s). Firefox fonctionne le mieux pour la seconde façon : les versions récentes "
    "de Chrome et d’Edge sous Windows chiffrent leurs cookies d’une façon que yt-dlp ne sait pas "
    "toujours lire."};
// Shown in place of a browser name when the cookies setting is empty, so the sentence does not end
// in a gap.
const Text kOff = {"off", "désactivé"};

// Returns the address of the value inside the table, or null for an unknown key. The pointer lives
// only as long as the map, which is why this is used on tables that are never destroyed; a
// temporary map would leave it dangling.
template <class Map>
const typename Map::mapped_type* Find(const Map& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

const EntryTable& KbEntries() {
  // Holds its own copies of the media entries, so the same key gives equal content but a different
  // address here and in MediaEntries. Compare entries by key, not by pointer.
  static const auto* table = new EntryTable(BuildKbEntries());
  return *table;
}

const EntryTable& MediaEntries() {
  static const auto* table = new EntryTable(internal::MediaEntryTable());
  return *table;
}

// Searches main and media entries together, so a caller need not know which table a key comes
// from. The result can be null and must be checked before use.
const Entry* FindEntry(std::string_view key) { return Find(KbEntries(), key); }

const Text* WarningText(std::string_view code) { return Find(WarningTexts(), code); }

const SugDef* WarningSuggestion(std::string_view code) { return Find(WarningSuggestions(), code); }

// Only the listed statuses have a topic: 403 gives "http_403", while 418 or 200 gives an empty
// string. The list is explicit so that no topic name is made up for other codes.
std::string HttpTopic(int64_t status) {
  switch (status) {
    case 401:
    case 403:
    case 404:
    case 407:
    case 410:
    case 416:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return "http_" + std::to_string(status);
    default:
      return "";
  }
}

// Recognizes a media failure in two steps: first the code stored in the task's meta together with
// the error kind, then, for authentication errors only, the start of the message. Tasks that are
// not media or have no error give an empty string.
std::string MediaTopic(const core::Task& task) {
  // The null test has to come before the kind is read below, as a task without an error has
  // nothing to point to.
  if (task.kind != core::Kind::kMedia || task.error == nullptr) return "";
  const ErrorKind kind = task.error->kind;
  auto code_it = task.meta.find("mediaError");
  // A view into the task's own string, without a copy; it stays valid because the task outlives
  // the call. A missing code becomes an empty view, which equals none of the rows.
  const std::string_view code =
      code_it == task.meta.end() ? std::string_view() : std::string_view(code_it->second);
  struct CodeTopic {
    std::string_view code;
    ErrorKind kind;
    std::string_view topic;
  };
  static constexpr std::array<CodeTopic, 4> kCodes = {{
      {"unavailable", ErrorKind::kNotFound, "media_unavailable"},
      {"geo_restricted", ErrorKind::kForbidden, "media_geo_restricted"},
      {"login_required", ErrorKind::kAuthRequired, "media_login_required"},
      {"browser_cookies", ErrorKind::kAuthRequired, "media_browser_cookies"},
  }};
  for (const auto& row : kCodes) {
    // Code and kind must agree, so a code that does not fit the present error is not trusted. For
    // example, "geo_restricted" with kNotFound matches no row and ends with an empty topic.
    if (row.code == code && row.kind == kind) return std::string(row.topic);
  }
  // The message is examined only for authentication errors; a similar text under another kind must
  // not lead to sign-in advice.
  if (kind != ErrorKind::kAuthRequired) return "";
  const std::string message = core::AsciiLower(task.error->message);
  // Compared after ASCII lower-casing, so "Login required: ..." matches too. Only the start counts
  // and the colon is part of it: the same words later in the message are ignored.
  if (message.starts_with("login required:")) return "media_login_required";
  if (message.starts_with("cannot read the cookies of")) return "media_browser_cookies";
  return "";
}

// The span points to a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> MediaLoginKeywords() { return kMediaLoginKeywords; }

std::string MediaLoginAnswer(const core::Settings& settings, std::string_view lang) {
  // A copy, because the value may be shortened or replaced below while the settings stay as they
  // are.
  std::string value = settings.media.cookies_from_browser;
  if (!value.empty()) {
    // When the setting parses, only the browser name is shown and the other parts are left out.
    // When it does not, the raw value stays, so the user still sees what is configured. The name
    // is copied out before `source` goes out of scope.
    if (auto source = core::ParseCookiesFromBrowser(value); source && !source->browser.empty()) {
      value = source->browser;
    }
  }
  // Runs after the parsing step, so it catches just the case of an empty setting: the answer then
  // says "off" or "désactivé", in the language requested.
  if (value.empty()) value = kOff.In(lang);
  return kMediaLoginAnswer.Inf(lang, value);
}

}  // namespace dovrik::assistant
