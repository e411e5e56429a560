/*
 * Builds a table of bilingual help entries for download problems, from refused byte ranges and
 * missing tools to torrents without peers and a used-up quota. Each entry pairs a string key with
 * a severity, a title, an explanation, likely causes and suggested actions, and each text is given
 * in English first and French second. Suggestions worded the same for several problems, or simply
 * kept apart from the table, are constants at the top, which the single builder function places in
 * the entries by name. Nothing here detects a problem or runs an action: the code is pure data,
 * and the builder takes no input and keeps no state between calls.
 */
#include "assistant/internal/knowledge_entries.h"

namespace dovrik::assistant::internal {
namespace {

// Closes the suggestion lists of tool_missing, tool_ytdlp, torrent_no_peers and quota_exceeded,
// after the steps that deal with the cause, since a retry before those steps would likely meet the
// same problem. A change of wording or action here reaches these four entries at once. The last
// field is an empty string because this action names no settings section.
const SugDef kRetry = {{"Retry the download.", "Relancez le téléchargement."}, ActKind::kRetry, ""};
// Shared by range_not_satisfiable and not_resumable, in second place in both lists. The {n} marker
// is stored as literal text in both languages and is not filled in here, so a reworded or newly
// translated sentence has to keep it spelled exactly the same way. Dropping it from one language
// would make the two texts differ in more than wording.
const SugDef kSingle = {{"Use a single connection ({n}).", "Utilisez une seule connexion ({n})."},
                        ActKind::kSingleConnection,
                        ""};
// Comes first for range_not_satisfiable: when the file on the server has shrunk or changed, the
// part already downloaded may no longer match it, so resuming again cannot be relied on. The kind
// is kText, unlike the kRetry of the constant above, so the entry itself carries advice to restart
// rather than a retry action. The word in parentheses is translated along with the sentence.
const SugDef kRestart = {{"Restart the download from zero (Restart).",
                          "Recommencez le téléchargement depuis le début (Redémarrer)."},
                         ActKind::kText,
                         ""};
// Used by tool_missing, where the tool is not named; tool_ytdlp and tool_ffmpeg spell out their
// own sentences but carry the same "media" argument, so a renamed section must be changed in all
// three places. The French text is split over two literals that the compiler joins with nothing
// between them: "Vidéo et " followed by "audio." gives "Vidéo et audio." only because the first
// piece ends with a space.
const SugDef kToolPath = {{"Install the tool or set its path in Settings › Video & audio.",
                           "Installez l'outil ou indiquez son chemin dans Paramètres › Vidéo et "
                           "audio."},
                          ActKind::kOpenSettings,
                          "media"};
// Pairs kOpenSettings with "torrent", as the video tools do with "media" and the quota entry with
// "automation". The argument is an identifier separate from the visible section name, so it stays
// the same in both languages and does not follow a change to the displayed text.
const SugDef kTorrentSettings = {{"Check the BitTorrent settings in Settings › BitTorrent.",
                                  "Vérifiez les réglages BitTorrent dans Paramètres › BitTorrent."},
                                 ActKind::kOpenSettings,
                                 "torrent"};

}  // namespace

// Returns a newly built table by value on each call. Designated initializers must follow the
// declaration order of Entry, so a new entry keeps severity, title, explanation, causes,
// suggestions in that sequence or it will not compile. Swapping the English and French strings of
// a pair, however, compiles without complaint. List order matters to the wording too: the last
// tool_ffmpeg suggestion begins with "Then" and makes sense only after the install and path steps.
// That one is kText, so this entry, unlike tool_ytdlp, offers no kRetry action.
EntryTable ToolAndFileEntries() {
  return EntryTable{
      {"range_not_satisfiable",
       Entry{.severity = "error",
             .title = {"The server rejected the requested part of the file",
                       "Le serveur a refusé la partie du fichier demandée"},
             .explanation = {"The server refused the part of the file that Dovrik asked for to "
                             "resume.",
                             "Le serveur a refusé la partie du fichier demandée par Dovrik pour "
                             "reprendre."},
             .causes = {{"The file on the server is smaller than before",
                         "Le fichier sur le serveur est plus petit qu'avant"},
                        {"The server does not handle parts of files correctly",
                         "Le serveur gère mal les parties de fichiers"},
                        {"The link now points to another file",
                         "Le lien pointe maintenant vers un autre fichier"}},
             .suggestions = {kRestart,
                             kSingle,
                             {{"Get a new link from the page of the file (Refresh link).",
                               "Récupérez un nouveau lien sur la page du fichier (Actualiser le "
                               "lien)."},
                              ActKind::kRefreshURL,
                              ""}}}},
      {"not_resumable",
       Entry{
           .severity = "warning",
           .title = {"The download cannot be resumed", "Le téléchargement ne peut pas être repris"},
           .explanation = {"The server does not allow resuming, so an interruption restarts the "
                           "download from zero.",
                           "Le serveur ne permet pas la reprise : une interruption fait "
                           "recommencer le téléchargement depuis le début."},
           .causes = {{"The server does not accept partial requests",
                       "Le serveur n'accepte pas les requêtes partielles"},
                      {"The file is generated on the fly", "Le fichier est généré à la volée"},
                      {"The link changes at every request", "Le lien change à chaque requête"}},
           .suggestions = {{{"Avoid pausing this download.",
                             "Évitez de mettre ce téléchargement en pause."},
                            ActKind::kText,
                            ""},
                           kSingle,
                           {{"Keep the connection stable until the end.",
                             "Gardez la connexion stable jusqu'à la fin."},
                            ActKind::kText,
                            ""}}}},
      {"tool_missing",
       Entry{.severity = "error",
             .title = {"A required tool is missing", "Un outil nécessaire est absent"},
             .explanation = {"This download needs an external program that Dovrik could not "
                             "find.",
                             "Ce téléchargement nécessite un programme externe que Dovrik n'a pas "
                             "trouvé."},
             .causes = {{"The tool is not installed", "L'outil n'est pas installé"},
                        {"The path of the tool in the settings is wrong",
                         "Le chemin de l'outil dans les réglages est faux"},
                        {"The tool cannot be run", "L'outil ne peut pas être lancé"}},
             .suggestions = {kToolPath,
                             {{"Restart Dovrik after installing the tool.",
                               "Redémarrez Dovrik après avoir installé l'outil."},
                              ActKind::kText,
                              ""},
                             kRetry}}},
      {"tool_ytdlp",
       Entry{.severity = "error",
             .title = {"yt-dlp is missing", "yt-dlp est absent"},
             .explanation = {"Video downloads need yt-dlp, which Dovrik could not find.",
                             "Les téléchargements de vidéos nécessitent yt-dlp, que Dovrik n'a pas "
                             "trouvé."},
             .causes = {{"yt-dlp is not installed", "yt-dlp n'est pas installé"},
                        {"The path of yt-dlp in the settings is wrong",
                         "Le chemin de yt-dlp dans les réglages est faux"},
                        {"yt-dlp cannot be run", "yt-dlp ne peut pas être lancé"}},
             .suggestions = {{{"Install yt-dlp or set its path in Settings › Video & audio.",
                               "Installez yt-dlp ou indiquez son chemin dans Paramètres › Vidéo et "
                               "audio."},
                              ActKind::kOpenSettings,
                              "media"},
                             {{"Keep yt-dlp up to date: sites change often.",
                               "Gardez yt-dlp à jour : les sites changent souvent."},
                              ActKind::kText,
                              ""},
                             kRetry}}},
      {"tool_ffmpeg",
       Entry{.severity = "error",
             .title = {"FFmpeg is missing", "FFmpeg est absent"},
             .explanation = {"This download needs FFmpeg to join or convert the media, and Dovrik "
                             "could not find it.",
                             "Ce téléchargement nécessite FFmpeg pour assembler ou convertir le "
                             "média, et Dovrik ne l'a pas trouvé."},
             .causes = {{"FFmpeg is not installed", "FFmpeg n'est pas installé"},
                        {"The path of FFmpeg in the settings is wrong",
                         "Le chemin de FFmpeg dans les réglages est faux"}},
             .suggestions = {{{"Install FFmpeg from its official site or your package manager.",
                               "Installez FFmpeg depuis son site officiel ou votre gestionnaire de "
                               "paquets."},
                              ActKind::kText,
                              ""},
                             {{"Set the path of FFmpeg in Settings › Video & audio.",
                               "Indiquez le chemin de FFmpeg dans Paramètres › Vidéo et audio."},
                              ActKind::kOpenSettings,
                              "media"},
                             {{"Then start the download again (Start).",
                               "Relancez ensuite le téléchargement (Démarrer)."},
                              ActKind::kText,
                              ""}}}},
      {"torrent_no_peers",
       Entry{.severity = "warning",
             .title = {"No peers found for this torrent", "Aucun pair trouvé pour ce torrent"},
             .explanation = {"Nobody sharing this torrent could be reached.",
                             "Personne partageant ce torrent n'a pu être joint."},
             .causes = {{"The torrent is old and nobody shares it any more",
                         "Le torrent est ancien et plus personne ne le partage"},
                        {"The trackers are down", "Les trackers sont hors service"},
                        {"A firewall blocks BitTorrent traffic",
                         "Un pare-feu bloque le trafic BitTorrent"}},
             .suggestions = {kTorrentSettings,
                             {{"Look for a more recent torrent of the same content.",
                               "Cherchez un torrent plus récent du même contenu."},
                              ActKind::kText,
                              ""},
                             kRetry}}},
      {"quota_exceeded",
       Entry{.severity = "warning",
             .title = {"The data quota is reached", "Le quota de données est atteint"},
             .explanation = {"The data quota set in the settings is used up for this period.",
                             "Le quota de données fixé dans les réglages est épuisé pour cette "
                             "période."},
             .causes = {{"Large downloads used the quota",
                         "De gros téléchargements ont épuisé le quota"},
                        {"The quota is set low", "Le quota est réglé bas"}},
             .suggestions = {{{"Raise the quota in Settings › Automation.",
                               "Augmentez le quota dans Paramètres › Automatisation."},
                              ActKind::kOpenSettings,
                              "automation"},
                             kRetry}}},
  };
}

}  // namespace dovrik::assistant::internal
