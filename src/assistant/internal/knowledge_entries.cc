/*
 * Builds the fixed English and French tables that explain a download's state or failure: one for
 * general topics, one for failed videos. Wording that several entries share is defined first as
 * constants, and the two builders copy it by value into their entries, beside wording written in
 * place. A builder takes no input and returns a fresh table on each call, so keeping a single copy
 * is up to the caller. The constants are namespace-scope objects of this file: a builder must not
 * run from another file's static initialiser, where they may not be set up yet. Editing a constant
 * changes all the entries that name it.
 */
#include "assistant/internal/knowledge_entries.h"

namespace dovrik::assistant::internal {
namespace {

// Texts that several entries share.
const SugDef kCheckClock = {{"Check that the date and time of your computer are correct.",
                             "Vérifiez que la date et l'heure de l'ordinateur sont correctes."},
                            ActKind::kText,
                            ""};
// The last resort of the entries that use it: http_502, tls_expired, tls_unknown_authority,
// tls_hostname, server_error and tls each list it last, after what the user can do alone. It has
// no action because the program knows no address to write to. not_found has its own wording, which
// asks the user to write if the file should be there rather than if the problem persists.
const SugDef kContactOwner = {{"Contact the site owner if the problem persists.",
                               "Contactez le propriétaire du site si le problème persiste."},
                              ActKind::kText,
                              ""};
// The remedy that goes with the cause kHTTPSInspected: tls_unknown_authority and tls hold both, so
// a change to one should be weighed against the other. The page named in the sentence and the
// section "network" describe the same place, so they must change together, in both languages. The
// proxy entry also leads to network settings but uses kSetProxy, a kind that needs no section and
// leaves it empty.
const SugDef kAddCompanyCA = {
    {"If your company or your antivirus inspects HTTPS, add its certificate authority in Settings "
     "› Network (custom CA file).",
     "Si votre entreprise ou votre antivirus inspecte le HTTPS, ajoutez son autorité de "
     "certification dans Paramètres › Réseau (fichier d'AC personnalisé)."},
    ActKind::kOpenSettings,
    "network"};
// Plain retry without a delay. It closes the proxy, http, permission and io entries, where the
// earlier suggestions correct something first and a retry before that would probably fail the same
// way. In the internal entry it comes first, since nothing there is for the user to correct. These
// entries all have the severity "error"; the temporary failures use kRetrySoon.
const SugDef kRetryDownload = {
    {"Retry the download.", "Relancez le téléchargement."}, ActKind::kRetry, ""};
// For failures where the address itself may no longer work, so that resuming with the same link
// would not help. It is listed first for http_403, http_410, http_404, forbidden and not_found,
// and second for http_401, http_500 and http, where another step comes before it. tls_hostname,
// auth_required and expired_link use the same kind with their own sentences, because the user must
// do something particular before taking the new link.
const SugDef kRefreshFromPage = {
    {"Get a new link from the page of the file (Refresh link).",
     "Récupérez un nouveau lien sur la page du fichier (Actualiser le lien)."},
    ActKind::kRefreshURL,
    ""};
// Retry for failures that tend to pass by themselves: the entries that use it all have the
// severity "warning". The delay is only in the sentence: the kind is the same kRetry as in
// kRetryDownload, so nothing in this definition makes a click wait. It comes first for server
// failures and for connection_refused, but last in http_429 and rate_limited, where the load has
// to be lowered before another try is useful.
const SugDef kRetrySoon = {
    {"Retry in a few minutes.", "Réessayez dans quelques minutes."}, ActKind::kRetry, ""};
// The braces {n} must stand in both languages, since the diagnosis writes the count there: with a
// count of 4 the English becomes "Use fewer connections (4).". The entries that list it also name
// too many connections as a cause, either through kTooManyConnections or in words of their own;
// keep the two together when adding one. The timeout and network entries use the same kind with a
// longer sentence that gives the reason.
const SugDef kFewer = {{"Use fewer connections ({n}).", "Utilisez moins de connexions ({n})."},
                       ActKind::kFewerConnections,
                       ""};
// Text only, because the user alone can tell whether the address is the intended one. It comes
// first in dns, where a wrong host name is the likeliest thing to check, and after
// kRefreshFromPage in http_404 and not_found, where the server did answer. connection_refused has
// its own sentence, which adds the port: a wrong port can reach the right machine and still be
// refused.
const SugDef kCheckAddress = {
    {"Check the address of the link.", "Vérifiez l'adresse du lien."}, ActKind::kText, ""};
// Used by waiting_network, as its single suggestion, and by offline, where it comes first. It has
// no action because the fault lies outside the program. waiting_network gives no retry beside it,
// since its explanation says that the download starts again when the network is back; offline adds
// a retry to be used after the connection returns.
const SugDef kCheckInternet = {
    {"Check your Internet connection.", "Vérifiez votre connexion Internet."}, ActKind::kText, ""};
// The diagnosis replaces {sec} with the longer timeout, so the placeholder must stay in both
// languages: with 60 the English reads "Increase the read timeout to 60 seconds.". It is used by
// timeout and by stall. In stall it sits beside a separate suggestion about the stall timeout,
// which is another setting: its current value appears as {stall} in a cause of that entry, and
// changing one does not change the other.
const SugDef kLongerTimeout = {{"Increase the read timeout to {sec} seconds.",
                                "Augmentez le délai de lecture à {sec} secondes."},
                               ActKind::kIncreaseTimeout,
                               ""};
// A certificate is valid between two dates that are compared with a clock, so a wrong clock can
// make a good certificate look expired. For example, one valid for 90 days looks expired on its
// first day to a computer running 100 days ahead. The entries that name this cause, tls_expired
// and tls, also suggest kCheckClock; without that the user would be told of a cause and given no
// way to act on it.
const Text kWrongClock = {"The date and time of the computer are wrong",
                          "La date et l'heure de l'ordinateur sont fausses"};
// Software that inspects HTTPS replaces the site's certificate with one signed by its own
// authority, which the program does not know unless it was added. That is why this cause appears
// in tls_unknown_authority and tls, the two entries that also suggest kAddCompanyCA. It is not a
// cause of tls_expired or tls_hostname, which concern the dates and the name in the certificate
// rather than its signer.
const Text kHTTPSInspected = {
    "A proxy, an antivirus or the company network inspects HTTPS traffic",
    "Un proxy, un antivirus ou le réseau de l'entreprise inspecte le trafic HTTPS"};
// Listed in http_500, http_502, http_503, http_504 and server_error, each of which also suggests
// kRetrySoon because a load peak passes. The timeout entry words it differently, "overloaded or
// very slow", since there the server gave no answer that would tell one from the other.
const Text kServerOverloaded = {"The server is overloaded", "Le serveur est surchargé"};
// Listed first in http_502, where the site behind a gateway gives no valid answer, and after the
// overload in http_503 and server_error. It is left out of http_504, which is about an answer that
// comes too late rather than about a site that was taken down.
const Text kMaintenance = {"Maintenance on the site", "Une maintenance sur le site"};
// The cause that kFewer answers: http_403, http_429, http_503, http_504 and server_error hold
// both. Dropping one and keeping the other would leave a cause without a remedy, or advice without
// a reason. It concerns the parallel connections to a server, not the number of downloads, which
// is what kTooManyDownloads is about. forbidden and rate_limited express the same idea in
// sentences of their own.
const Text kTooManyConnections = {"Too many connections to the server at once",
                                  "Trop de connexions simultanées au serveur"};
// The first cause in http_404, http_410 and not_found. It covers both a move and a deletion
// because the entries that use it do not tell them apart. Those entries start their suggestions
// with kRefreshFromPage: if the file was moved, the page of the file may already give its new
// address.
const Text kFileMoved = {"The file was moved or deleted", "Le fichier a été déplacé ou supprimé"};
// Shared by http_404 and not_found, where it goes with the suggestion kCheckAddress. It is left
// out of http_410 on purpose of meaning: that status says that the file did exist at this address,
// so a typing error is not a likely reason. The dns entry has its own cause for a typing error,
// since there the mistake has to be in the server name.
const Text kLinkMistyped = {"The link is incomplete or mistyped",
                            "Le lien est incomplet ou mal saisi"};

// The first suggestion of http_401 and auth_required, because two of the three causes they list,
// missing credentials and a wrong password, are corrected on that settings page. The third cause,
// an expired session, is answered by the link-refresh suggestion that follows it. The section
// "credentials" must stay filled, as the kind kOpenSettings names no page by itself.
const SugDef kFixCredentials = {
    {"Add or correct the credentials of this site in Settings › Credentials.",
     "Ajoutez ou corrigez les identifiants de ce site dans Paramètres › Identifiants."},
    ActKind::kOpenSettings,
    "credentials"};
// Listed last in http_403 and forbidden, to answer the causes about a session or a sign-in. A link
// that works in the browser can be refused here because the request lacks the browser's session.
// Starting the download in the browser is something the user does there, so the kind is kText and
// the section stays empty.
const SugDef kStartFromBrowser = {
    {"Start the download from your browser so that it carries your session.",
     "Lancez le téléchargement depuis votre navigateur pour qu'il transmette votre session."},
    ActKind::kText,
    ""};
// Lowers the number of downloads, whereas kFewer lowers the connections: http_429 and rate_limited
// list both, as either can cause too many requests. For example, 5 downloads with 8 connections
// each may open 40 connections, and 2 downloads only 16. It opens a settings page and proposes no
// number, so its text has no {n}. status_queued gives the opposite advice for the same setting, to
// shorten the wait in the queue.
const SugDef kFewerDownloads = {
    {"Lower the number of simultaneous downloads in Settings › Downloads.",
     "Réduisez le nombre de téléchargements simultanés dans Paramètres › Téléchargements."},
    ActKind::kOpenSettings,
    "downloads"};
// The explanation of both http_401 and auth_required. It names no status number, because
// auth_required has no number in its title either and the sentence has to fit both. The number
// appears in the title of http_401 alone. Keep it free of such details, or give each entry its own
// explanation.
const Text kAsksPassword = {
    "The server asks for a user name and a password for this file.",
    "Le serveur demande un nom d'utilisateur et un mot de passe pour ce fichier."};
// The first of the three causes that http_401 and auth_required share in the same order. It is
// worded as a possibility among others: the table is fixed and does not look at what is stored, so
// the entry lists it even when credentials for the site exist. The next cause, kWrongPassword,
// covers that case.
const Text kNoCredentials = {"No credentials are stored for this site",
                             "Aucun identifiant n'est enregistré pour ce site"};
// Completes kNoCredentials: one covers a site without stored credentials, the other a site whose
// stored ones no longer work. Both lead to kFixCredentials, whose sentence says "Add or correct"
// so that a single suggestion serves the two cases. Narrowing that sentence to one verb would
// leave one of these causes without an answer.
const Text kWrongPassword = {"The stored password is wrong or has changed",
                             "Le mot de passe enregistré est faux ou a changé"};
// The third cause of http_401 and auth_required, and the one that new credentials may not cure:
// the link itself belongs to a session that has ended. It is the reason why both entries also
// suggest a link refresh after kFixCredentials. The two are worded differently there, as
// auth_required asks the user to sign in before taking the new link.
const Text kSessionExpired = {"The session of the link has expired", "La session du lien a expiré"};
// Joins two causes in one sentence because a server that answers with a refusal does not say which
// one applies. It comes first in http_403 and forbidden, in line with their first suggestion,
// kRefreshFromPage. Joining them also saves room: both entries already hold four causes, the most
// that an entry may have. The expired_link entry, where the expiry is known, explains the same
// things separately and at greater length.
const Text kLinkExpiredOrSession = {"The link has expired or is tied to your browser session",
                                    "Le lien a expiré ou est lié à votre session de navigateur"};
// The second cause of http_403 and forbidden, matched by the suggestion kStartFromBrowser. It
// differs from the causes of http_401: there the server asks for a user name and a password, which
// can be stored in the settings, while here the site expects a session that was opened on its own
// pages.
const Text kSignInRequired = {"The site requires you to be signed in",
                              "Le site exige d'être connecté"};
// The fourth and last cause of http_403 and forbidden, which fills them up: another cause would
// have to replace one of the four. None of their suggestions answers it, since a new link, fewer
// connections or a browser session do not change where the user is. It is there so that the user
// can understand a refusal that lasts after the other steps.
const Text kRegion = {"The file is not available in your region",
                      "Le fichier n'est pas disponible dans votre région"};
// A cause of http_410 and not_found: some servers answer an expired link as if the file were
// missing. The entries therefore suggest kRefreshFromPage first, since the file may still exist
// under a new link. http_404 uses a shorter sentence of its own, so an edit here does not reach
// it.
const Text kTemporaryLink = {"The link was temporary and has expired",
                             "Le lien était temporaire et a expiré"};
// The explanation of both http_429 and rate_limited. Like kAsksPassword it gives no status number,
// so that it also suits the entry whose title has none. It says that the server asked for a slower
// pace, which is why these entries are a "warning" and begin with ways to lower the load instead
// of a retry.
const Text kSlowDown = {"The server received too many requests and asked Dovrik to slow down.",
                        "Le serveur a reçu trop de requêtes et a demandé à Dovrik de ralentir."};
// The second cause of http_429 and rate_limited, answered by their second suggestion,
// kFewerDownloads. It counts downloads from one site, which add up even when each download uses
// few connections: 6 downloads with 2 connections each already make 12. Lowering the connections
// of a single task would change that total very little, so kFewer alone is not enough.
const Text kTooManyDownloads = {"Too many downloads from this site at once",
                                "Trop de téléchargements simultanés depuis ce site"};
// The third cause of http_429 and rate_limited. The limit is set by the site for the account, so
// no suggestion here removes it; fewer connections, fewer downloads and a later retry only help to
// stay below it. The sentence names no site and no figure, because the table is the same for all
// downloads.
const Text kFreeAccount = {"A free account with a limited rate",
                           "Un compte gratuit au débit limité"};

}  // namespace

// Builds the table of general topics. A topic may exist twice, by status and by kind of error:
// http_401 and auth_required, http_403 and forbidden, http_404 and not_found, http_429 and
// rate_limited. The pairs share most constants but not all their wording, so an edit to one should
// be checked against the other. The key "http" has a title without a number, to suit a status that
// has no entry. A new "http_" key here is reached through HttpTopic only if that function returns
// it too.
EntryTable MainEntries() {
  // The keys are sorted by the map, so the order of the entries here has no effect, while the
  // order of causes and suggestions is kept. Keys must differ: a repeated one is dropped without
  // any error. The named fields must follow their order in Entry, and one left out stays empty, as
  // the causes of status_paused do; "{}" in status_queued means the same. In a suggestion written
  // in place, the outer braces are the list, the next ones the SugDef and the inner ones its two
  // languages.
  EntryTable out{
      {"http_401", Entry{.severity = "error",
                         .title = {"The server requires you to log in (401)",
                                   "Le serveur exige une connexion (401)"},
                         .explanation = kAsksPassword,
                         .causes = {kNoCredentials, kWrongPassword, kSessionExpired},
                         .suggestions = {kFixCredentials, kRefreshFromPage}}},
      {"http_403",
       Entry{.severity = "error",
             .title = {"Access forbidden (403)", "Accès interdit (403)"},
             .explanation = {"The server understood the request but refuses to give the file.",
                             "Le serveur a compris la requête mais refuse de fournir le fichier."},
             .causes = {kLinkExpiredOrSession, kSignInRequired, kTooManyConnections, kRegion},
             .suggestions = {kRefreshFromPage, kFewer, kStartFromBrowser}}},
      {"http_410",
       Entry{.severity = "error",
             .title = {"The file is gone (410)", "Le fichier n'existe plus (410)"},
             .explanation = {"The server says that the file was removed for good.",
                             "Le serveur indique que le fichier a été supprimé définitivement."},
             .causes = {kFileMoved, kTemporaryLink},
             .suggestions = {kRefreshFromPage,
                             {{"Look for another source of the file.",
                               "Cherchez une autre source pour ce fichier."},
                              ActKind::kText,
                              ""}}}},
      {"http_429", Entry{.severity = "warning",
                         .title = {"Too many requests (429)", "Trop de requêtes (429)"},
                         .explanation = kSlowDown,
                         .causes = {kTooManyConnections, kTooManyDownloads, kFreeAccount},
                         .suggestions = {kFewer, kFewerDownloads, kRetrySoon}}},
      {"http_500",
       Entry{.severity = "warning",
             .title = {"Internal server error (500)", "Erreur interne du serveur (500)"},
             .explanation = {"The server failed while handling the request.",
                             "Le serveur a échoué en traitant la requête."},
             .causes = {kServerOverloaded,
                        {"The link is no longer valid for the server",
                         "Le lien n'est plus valide pour le serveur"}},
             .suggestions = {kRetrySoon, kRefreshFromPage}}},
      {"http_502",
       Entry{.severity = "warning",
             .title = {"Bad gateway (502)", "Mauvaise passerelle (502)"},
             .explanation = {"A server in front of the site got no valid answer from it.",
                             "Un serveur placé devant le site n'a pas reçu de réponse valide de "
                             "sa part."},
             .causes = {kMaintenance, kServerOverloaded},
             .suggestions = {kRetrySoon, kContactOwner}}},
      {"http_504",
       Entry{.severity = "warning",
             .title = {"Gateway timeout (504)", "Délai de passerelle dépassé (504)"},
             .explanation = {"A server in front of the site waited too long for its answer.",
                             "Un serveur placé devant le site a attendu trop longtemps sa "
                             "réponse."},
             .causes = {kServerOverloaded, kTooManyConnections},
             .suggestions = {kRetrySoon, kFewer}}},
      {"tls_expired",
       Entry{.severity = "error",
             .title = {"The server's certificate has expired", "Le certificat du serveur a expiré"},
             .explanation = {"The certificate that proves the identity of the server is no longer "
                             "valid, so Dovrik refused to connect.",
                             "Le certificat qui prouve l'identité du serveur n'est plus valide, "
                             "Dovrik a donc refusé de se connecter."},
             .causes = {{"The site owner did not renew the certificate",
                         "Le propriétaire du site n'a pas renouvelé le certificat"},
                        kWrongClock},
             .suggestions = {kCheckClock,
                             {{"Retry later: the site may renew its certificate.",
                               "Réessayez plus tard : le site renouvellera peut-être son "
                               "certificat."},
                              ActKind::kRetry,
                              ""},
                             kContactOwner}}},
      {"tls_unknown_authority",
       Entry{.severity = "error",
             .title = {"The certificate is signed by an unknown authority",
                       "Le certificat est signé par une autorité inconnue"},
             .explanation = {"The server's certificate is not signed by an authority that Dovrik "
                             "trusts, so Dovrik refused to connect.",
                             "Le certificat du serveur n'est pas signé par une autorité à "
                             "laquelle Dovrik fait confiance, Dovrik a donc refusé de se "
                             "connecter."},
             .causes = {kHTTPSInspected,
                        {"The server uses a self-signed certificate",
                         "Le serveur utilise un certificat auto-signé"},
                        {"The server sends an incomplete certificate chain",
                         "Le serveur envoie une chaîne de certificats incomplète"}},
             .suggestions = {kAddCompanyCA,
                             {{"Make sure that you trust this server before adding any "
                               "certificate.",
                               "Assurez-vous de faire confiance à ce serveur avant d'ajouter un "
                               "certificat."},
                              ActKind::kText,
                              ""},
                             kContactOwner}}},
      {"tls_hostname",
       Entry{.severity = "error",
             .title = {"The certificate does not match the server name",
                       "Le certificat ne correspond pas au nom du serveur"},
             .explanation = {"The server presented a certificate made for another name, so Dovrik "
                             "refused to connect.",
                             "Le serveur a présenté un certificat établi pour un autre nom, Dovrik "
                             "a donc refusé de se connecter."},
             .causes = {{"The link uses another name of the site",
                         "Le lien utilise un autre nom du site"},
                        {"The server is misconfigured", "Le serveur est mal configuré"},
                        {"Someone may be intercepting the connection",
                         "Quelqu'un intercepte peut-être la connexion"}},
             .suggestions = {{{"Get the link again from the official page of the site (Refresh "
                               "link).",
                               "Récupérez à nouveau le lien sur la page officielle du site "
                               "(Actualiser le lien)."},
                              ActKind::kRefreshURL,
                              ""},
                             {{"Avoid public Wi-Fi networks for this download.",
                               "Évitez les réseaux Wi-Fi publics pour ce téléchargement."},
                              ActKind::kText,
                              ""},
                             kContactOwner}}},
      {"proxy",
       Entry{.severity = "error",
             .title = {"The proxy server failed", "Le serveur proxy a échoué"},
             .explanation = {"Dovrik could not reach the server through the configured proxy.",
                             "Dovrik n'a pas pu joindre le serveur par le proxy configuré."},
             .causes = {{"The proxy address or port is wrong",
                         "L'adresse ou le port du proxy est faux"},
                        {"The proxy is down", "Le proxy est hors service"},
                        {"The proxy refuses this site", "Le proxy refuse ce site"}},
             .suggestions = {{{"Check the proxy in Settings › Network.",
                               "Vérifiez le proxy dans Paramètres › Réseau."},
                              ActKind::kSetProxy,
                              ""},
                             {{"Ask your network administrator whether the proxy works.",
                               "Demandez à votre administrateur réseau si le proxy fonctionne."},
                              ActKind::kText,
                              ""},
                             kRetryDownload}}},
      {"http",
       Entry{
           .severity = "error",
           .title = {"The server answered with an unexpected status",
                     "Le serveur a renvoyé une réponse inattendue"},
           .explanation = {"The server answered the request with a status that Dovrik cannot "
                           "use to download the file.",
                           "Le serveur a répondu à la requête par un statut qui ne permet pas à "
                           "Dovrik de télécharger le fichier."},
           .causes = {{"The link points to a page rather than a file",
                       "Le lien pointe vers une page plutôt que vers un fichier"},
                      {"The link has expired", "Le lien a expiré"},
                      {"The server has a temporary problem", "Le serveur a un problème passager"}},
           .suggestions = {{{"Open the link in your browser to see what the server answers.",
                             "Ouvrez le lien dans votre navigateur pour voir ce que répond le "
                             "serveur."},
                            ActKind::kText,
                            ""},
                           kRefreshFromPage,
                           kRetryDownload}}},
      {"http_503",
       Entry{.severity = "warning",
             .title = {"Service unavailable (503)", "Service indisponible (503)"},
             .explanation = {"The server is temporarily unable to serve the file.",
                             "Le serveur ne peut temporairement pas fournir le fichier."},
             .causes = {kServerOverloaded, kMaintenance, kTooManyConnections},
             .suggestions = {kRetrySoon, kFewer}}},
      {"status_completed_warnings",
       Entry{.severity = "warning",
             .title = {"Download completed with warnings",
                       "Téléchargement terminé avec des avertissements"},
             .explanation = {"The file was downloaded, but Dovrik noticed something you should "
                             "know.",
                             "Le fichier a été téléchargé, mais Dovrik a remarqué quelque chose "
                             "que vous devriez savoir."}}},
      {"status_processing",
       Entry{.severity = "info",
             .title = {"Processing", "Traitement en cours"},
             .explanation = {"The file is downloaded and Dovrik is processing it (checks, "
                             "conversion or moving).",
                             "Le fichier est téléchargé et Dovrik le traite (vérifications, "
                             "conversion ou déplacement)."}}},
      {"status_scheduled",
       Entry{.severity = "info",
             .title = {"Scheduled download", "Téléchargement planifié"},
             .explanation = {"The download starts at the planned time.",
                             "Le téléchargement démarrera à l'heure prévue."},
             .suggestions = {{{"Start it now (Start) if you do not want to wait.",
                               "Démarrez-le maintenant (Démarrer) si vous ne voulez pas attendre."},
                              ActKind::kText,
                              ""}}}},
      {"waiting_dependencies",
       Entry{.severity = "info",
             .title = {"Waiting for other downloads", "En attente d'autres téléchargements"},
             .explanation = {"The download starts when the downloads it depends on are finished.",
                             "Le téléchargement démarrera quand ceux dont il dépend seront "
                             "terminés."},
             .suggestions = {{{"Check the state of the downloads it depends on.",
                               "Vérifiez l'état des téléchargements dont il dépend."},
                              ActKind::kText,
                              ""}}}},
      {"forbidden",
       Entry{.severity = "error",
             .title = {"Access to the file was refused", "L'accès au fichier a été refusé"},
             .explanation = {"The server refused to give this file to Dovrik.",
                             "Le serveur a refusé de fournir ce fichier à Dovrik."},
             .causes = {kLinkExpiredOrSession,
                        kSignInRequired,
                        {"The server refuses too many parallel connections",
                         "Le serveur refuse trop de connexions parallèles"},
                        kRegion},
             .suggestions = {kRefreshFromPage, kFewer, kStartFromBrowser}}},
      {"auth_required",
       Entry{.severity = "error",
             .title = {"Authentication is required", "Une authentification est requise"},
             .explanation = kAsksPassword,
             .causes = {kNoCredentials, kWrongPassword, kSessionExpired},
             .suggestions = {kFixCredentials,
                             {{"Get a new link after signing in (Refresh link).",
                               "Récupérez un nouveau lien après vous être connecté (Actualiser le "
                               "lien)."},
                              ActKind::kRefreshURL,
                              ""}}}},
      {"rate_limited", Entry{.severity = "warning",
                             .title = {"The server limits the number of requests",
                                       "Le serveur limite le nombre de requêtes"},
                             .explanation = kSlowDown,
                             .causes = {{"Too many connections to the same server",
                                         "Trop de connexions au même serveur"},
                                        kTooManyDownloads,
                                        kFreeAccount},
                             .suggestions = {kFewer, kFewerDownloads, kRetrySoon}}},
      {"permission",
       Entry{.severity = "error",
             .title = {"Permission denied on the destination folder",
                       "Accès refusé au dossier de destination"},
             .explanation = {"Dovrik is not allowed to write the file in the destination folder.",
                             "Dovrik n'a pas le droit d'écrire le fichier dans le dossier de "
                             "destination."},
             .causes = {{"The folder belongs to another user",
                         "Le dossier appartient à un autre utilisateur"},
                        {"The folder or the disk is read-only",
                         "Le dossier ou le disque est en lecture seule"},
                        {"An antivirus protects the folder", "Un antivirus protège le dossier"},
                        {"The file is open in another program",
                         "Le fichier est ouvert dans un autre programme"}},
             .suggestions = {{{"Choose a folder you can write to in Settings › Downloads.",
                               "Choisissez un dossier où vous pouvez écrire dans Paramètres › "
                               "Téléchargements."},
                              ActKind::kOpenSettings,
                              "downloads"},
                             {{"Close the programs that use the file.",
                               "Fermez les programmes qui utilisent le fichier."},
                              ActKind::kText,
                              ""},
                             kRetryDownload}}},
      {"http_404",
       Entry{.severity = "error",
             .title = {"File not found (404)", "Fichier introuvable (404)"},
             .explanation = {"The server answered that there is no file at this address.",
                             "Le serveur a répondu qu'il n'y a aucun fichier à cette adresse."},
             .causes = {kFileMoved,
                        kLinkMistyped,
                        {"The link was temporary", "Le lien était temporaire"}},
             .suggestions = {kRefreshFromPage, kCheckAddress}}},
      {"status_completed", Entry{.severity = "info",
                                 .title = {"Download completed", "Téléchargement terminé"},
                                 .explanation = {"The file was downloaded and saved.",
                                                 "Le fichier a été téléchargé et enregistré."}}},
      {"status_active", Entry{.severity = "info",
                              .title = {"Download in progress", "Téléchargement en cours"},
                              .explanation = {"The file is being downloaded.",
                                              "Le fichier est en cours de téléchargement."}}},
      {"status_paused",
       Entry{.severity = "info",
             .title = {"Download paused", "Téléchargement en pause"},
             .explanation = {"The download is paused and waits for you to resume it.",
                             "Le téléchargement est en pause et attend que vous le repreniez."},
             .suggestions = {{{"Resume the download (Start).",
                               "Reprenez le téléchargement (Démarrer)."},
                              ActKind::kRetry,
                              ""}}}},
      {"waiting_retry",
       Entry{.severity = "warning",
             .title = {"Retrying soon", "Nouvelle tentative bientôt"},
             .explanation = {"The last attempt failed: Dovrik will try again shortly.",
                             "La dernière tentative a échoué : Dovrik va bientôt réessayer."},
             .suggestions = {{{"Retry now.", "Réessayez maintenant."}, ActKind::kRetry, ""}}}},
      {"waiting_network",
       Entry{.severity = "info",
             .title = {"Waiting for the network", "En attente du réseau"},
             .explanation = {"The download starts again as soon as the network is back.",
                             "Le téléchargement reprendra dès que le réseau sera rétabli."},
             .suggestions = {kCheckInternet}}},
      {"timeout",
       Entry{
           .severity = "warning",
           .title = {"The server is not responding", "Le serveur ne répond pas"},
           .explanation = {"The server did not answer in time, so Dovrik stopped waiting.",
                           "Le serveur n'a pas répondu à temps : Dovrik a cessé d'attendre."},
           .causes =
               {{"The server is overloaded or very slow", "Le serveur est surchargé ou très lent"},
                {"A slow or unstable network connection", "Une connexion réseau lente ou instable"},
                {"A firewall or a proxy holds the connection",
                 "Un pare-feu ou un proxy retient la connexion"}},
           .suggestions = {{{"Retry the download later.", "Relancez le téléchargement plus tard."},
                            ActKind::kRetry,
                            ""},
                           kLongerTimeout,
                           {{"Use fewer connections ({n}) to spare the server.",
                             "Utilisez moins de connexions ({n}) pour ménager le serveur."},
                            ActKind::kFewerConnections,
                            ""}}}},
      {"dns",
       Entry{.severity = "warning",
             .title = {"The server name could not be found", "Le nom du serveur est introuvable"},
             .explanation = {"Dovrik could not find the address of the server named in the link.",
                             "Dovrik n'a pas trouvé l'adresse du serveur nommé dans le lien."},
             .causes = {{"A typing error in the link", "Une faute de frappe dans le lien"},
                        {"The site no longer exists", "Le site n'existe plus"},
                        {"The DNS server of the network is not answering",
                         "Le serveur DNS du réseau ne répond pas"}},
             .suggestions =
                 {kCheckAddress,
                  {{"Retry in a moment.", "Réessayez dans un moment."}, ActKind::kRetry, ""},
                  {{"Check the proxy and DNS settings in Settings › Network.",
                    "Vérifiez les réglages de proxy et de DNS dans Paramètres › Réseau."},
                   ActKind::kOpenSettings,
                   "network"}}}},
      {"connection_refused",
       Entry{.severity = "warning",
             .title = {"The server refused the connection", "Le serveur a refusé la connexion"},
             .explanation = {"The server was reached but refused to open a connection.",
                             "Le serveur a été joint mais a refusé d'ouvrir une connexion."},
             .causes = {{"The service is stopped or being restarted",
                         "Le service est arrêté ou en cours de redémarrage"},
                        {"The port in the link is wrong", "Le port indiqué dans le lien est faux"},
                        {"A firewall blocks the connection", "Un pare-feu bloque la connexion"}},
             .suggestions = {kRetrySoon,
                             {{"Check that the address and the port of the link are right.",
                               "Vérifiez que l'adresse et le port du lien sont corrects."},
                              ActKind::kText,
                              ""},
                             {{"If your network requires a proxy, set it in Settings › Network.",
                               "Si votre réseau impose un proxy, indiquez-le dans Paramètres › "
                               "Réseau."},
                              ActKind::kSetProxy,
                              ""}}}},
      {"offline",
       Entry{.severity = "warning",
             .title = {"No Internet connection", "Pas de connexion Internet"},
             .explanation = {"The computer had no working Internet connection.",
                             "L'ordinateur n'avait pas de connexion Internet active."},
             .causes = {{"The network cable or the Wi-Fi is disconnected",
                         "Le câble réseau ou le Wi-Fi est déconnecté"},
                        {"The router or the modem is down", "Le routeur ou le modem est en panne"},
                        {"The VPN dropped the connection", "Le VPN a coupé la connexion"}},
             .suggestions = {kCheckInternet,
                             {{"Retry once the connection is back.",
                               "Réessayez une fois la connexion rétablie."},
                              ActKind::kRetry,
                              ""},
                             {{"Let Dovrik wait for the network in Settings › Automation.",
                               "Laissez Dovrik attendre le réseau dans Paramètres › "
                               "Automatisation."},
                              ActKind::kOpenSettings,
                              "automation"}}}},
      {"not_found",
       Entry{.severity = "error",
             .title = {"The file was not found on the server",
                       "Le fichier est introuvable sur le serveur"},
             .explanation = {"The server has no file at this address.",
                             "Le serveur n'a aucun fichier à cette adresse."},
             .causes = {kFileMoved, kLinkMistyped, kTemporaryLink},
             .suggestions = {kRefreshFromPage,
                             kCheckAddress,
                             {{"Contact the site owner if the file should be there.",
                               "Contactez le propriétaire du site si le fichier devrait s'y "
                               "trouver."},
                              ActKind::kText,
                              ""}}}},
      {"server_error",
       Entry{.severity = "warning",
             .title = {"The server had an internal problem",
                       "Le serveur a rencontré un problème interne"},
             .explanation = {"The server failed to serve the file. This is usually temporary.",
                             "Le serveur n'a pas pu fournir le fichier. C'est en général "
                             "passager."},
             .causes = {kServerOverloaded, kMaintenance, kTooManyConnections},
             .suggestions = {kRetrySoon, kFewer, kContactOwner}}},
      {"disk_full",
       Entry{.severity = "error",
             .title = {"The disk is full", "Le disque est plein"},
             .explanation = {"There is not enough free space on the destination disk.",
                             "Il n'y a pas assez d'espace libre sur le disque de destination."},
             .causes = {{"The file is larger than the free space",
                         "Le fichier est plus gros que l'espace libre"},
                        {"Other downloads filled the disk",
                         "D'autres téléchargements ont rempli le disque"},
                        {"Dovrik keeps a safety margin of {minfree} MB",
                         "Dovrik garde une marge de sécurité de {minfree} Mo"}},
             .suggestions = {{{"Free some space on the destination disk.",
                               "Libérez de l'espace sur le disque de destination."},
                              ActKind::kText,
                              ""},
                             {{"Choose a destination on another disk in Settings › Downloads.",
                               "Choisissez une destination sur un autre disque dans Paramètres › "
                               "Téléchargements."},
                              ActKind::kOpenSettings,
                              "downloads"},
                             {{"Retry once space is free.", "Réessayez une fois l'espace libéré."},
                              ActKind::kRetry,
                              ""}}}},
      {"io",
       Entry{.severity = "error",
             .title = {"A disk error occurred", "Une erreur de disque s'est produite"},
             .explanation = {"Dovrik could not read or write the file on the disk.",
                             "Dovrik n'a pas pu lire ou écrire le fichier sur le disque."},
             .causes = {{"The disk or the USB drive was removed",
                         "Le disque ou la clé USB a été retiré"},
                        {"The network drive is unreachable", "Le lecteur réseau est inaccessible"},
                        {"The disk has faults", "Le disque présente des défauts"}},
             .suggestions = {{{"Check that the destination disk is connected.",
                               "Vérifiez que le disque de destination est connecté."},
                              ActKind::kText,
                              ""},
                             {{"Check the disk with the tools of your system.",
                               "Vérifiez le disque avec les outils de votre système."},
                              ActKind::kText,
                              ""},
                             kRetryDownload}}},
      {"canceled", Entry{.severity = "info",
                         .title = {"The download was stopped", "Le téléchargement a été arrêté"},
                         .explanation = {"The download was stopped before it finished.",
                                         "Le téléchargement a été arrêté avant la fin."},
                         .causes = {{"You stopped it", "Vous l'avez arrêté"},
                                    {"Dovrik was closed during the transfer",
                                     "Dovrik a été fermé pendant le transfert"},
                                    {"A rule stopped it", "Une règle l'a arrêté"}},
                         .suggestions = {{{"Start it again (Start).", "Relancez-le (Démarrer)."},
                                          ActKind::kRetry,
                                          ""}}}},
      {"internal",
       Entry{
           .severity = "error",
           .title = {"An unexpected error occurred", "Une erreur inattendue s'est produite"},
           .explanation = {"Dovrik met a problem it did not expect.",
                           "Dovrik a rencontré un problème inattendu."},
           .causes = {{"A fault in Dovrik", "Un défaut de Dovrik"},
                      {"An unusual answer from the server", "Une réponse inhabituelle du serveur"}},
           .suggestions = {kRetryDownload,
                           {{"Look at the log of the download for details.",
                             "Consultez le journal du téléchargement pour plus de détails."},
                            ActKind::kText,
                            ""},
                           {{"Report the problem if it happens again.",
                             "Signalez le problème s'il se reproduit."},
                            ActKind::kText,
                            ""}}}},
      {"network",
       Entry{
           .severity = "warning",
           .title = {"The connection was interrupted", "La connexion a été interrompue"},
           .explanation = {"The transfer stopped because the network connection to the server was "
                           "lost or reset. This is usually temporary.",
                           "Le transfert s'est arrêté parce que la connexion avec le serveur a été "
                           "perdue ou réinitialisée. C'est en général passager."},
           .causes = {{"Unstable Wi-Fi or mobile connection", "Wi-Fi ou connexion mobile instable"},
                      {"The server or a firewall closed the connection",
                       "Le serveur ou un pare-feu a fermé la connexion"},
                      {"A VPN or a proxy dropped the connection",
                       "Un VPN ou un proxy a coupé la connexion"}},
           .suggestions =
               {{{"Retry the download: Dovrik resumes where it stopped when the server allows it.",
                  "Relancez le téléchargement : Dovrik reprend là où il s'est arrêté si le serveur "
                  "le permet."},
                 ActKind::kRetry,
                 ""},
                {{"Use fewer connections ({n}) if the server drops parallel connections.",
                  "Utilisez moins de connexions ({n}) si le serveur coupe les connexions "
                  "parallèles."},
                 ActKind::kFewerConnections,
                 ""},
                {{"Check the network settings (proxy, IPv4/IPv6 mode).",
                  "Vérifiez les réglages réseau (proxy, mode IPv4/IPv6)."},
                 ActKind::kOpenSettings,
                 "network"}}}},
      {"stall",
       Entry{.severity = "warning",
             .title = {"The transfer stalled", "Le transfert s'est bloqué"},
             .explanation = {"No data was received for a while, so Dovrik reconnected several "
                             "times and finally gave up.",
                             "Aucune donnée n'a été reçue pendant un moment : Dovrik s'est "
                             "reconnecté plusieurs fois puis a abandonné."},
             .causes = {{"The server pauses long transfers",
                         "Le serveur met en pause les longs transferts"},
                        {"Unstable connection", "Connexion instable"},
                        {"The stall timeout ({stall} s) is too short for this server",
                         "Le délai de blocage ({stall} s) est trop court pour ce serveur"}},
             .suggestions =
                 {{{"Retry the download: the parts already received are kept.",
                    "Relancez le téléchargement : les parties déjà reçues sont conservées."},
                   ActKind::kRetry,
                   ""},
                  kLongerTimeout,
                  {{"Raise the stall timeout in Settings › Downloads.",
                    "Augmentez le délai de blocage dans Paramètres › Téléchargements."},
                   ActKind::kOpenSettings,
                   "downloads"}}}},
      {"tls",
       Entry{
           .severity = "error",
           .title = {"The secure connection could not be established",
                     "La connexion sécurisée n'a pas pu être établie"},
           .explanation = {"The server's certificate could not be verified, so Dovrik refused to "
                           "connect. Dovrik never bypasses certificate checks: your data could "
                           "otherwise be intercepted.",
                           "Le certificat du serveur n'a pas pu être vérifié, Dovrik a donc refusé "
                           "de se connecter. Dovrik ne contourne jamais la vérification des "
                           "certificats : vos données pourraient sinon être interceptées."},
           .causes = {{"Expired or misconfigured certificate on the server",
                       "Certificat expiré ou mal configuré sur le serveur"},
                      kHTTPSInspected,
                      kWrongClock},
           .suggestions = {kCheckClock, kAddCompanyCA, kContactOwner}}},
      {"expired_link",
       Entry{
           .severity = "error",
           .title = {"The download link has expired", "Le lien de téléchargement a expiré"},
           .explanation = {"The server now refuses this link. It is a temporary link (signed, or "
                           "tied to your browser session) that is no longer valid.",
                           "Le serveur refuse maintenant ce lien. C'est un lien temporaire (signé, "
                           "ou lié à votre session de navigateur) qui n'est plus valide."},
           .causes = {{"Signed links of download sites and CDNs are only valid for a limited time",
                       "Les liens signés des sites de téléchargement et des CDN ne sont valides "
                       "que pendant un temps limité"},
                      {"The link is tied to the browser session that created it",
                       "Le lien est lié à la session du navigateur qui l'a créé"},
                      {"The download stayed paused or queued for too long",
                       "Le téléchargement est resté trop longtemps en pause ou en file d'attente"}},
           .suggestions =
               {{{"Open the page in your browser and start the download again: Dovrik refreshes "
                  "the link of this task and resumes where it stopped (Refresh link).",
                  "Ouvrez la page dans votre navigateur et relancez le téléchargement : Dovrik "
                  "actualise le lien de cette tâche et reprend là où il s'était arrêté (Actualiser "
                  "le lien)."},
                 ActKind::kRefreshURL,
                 ""},
                {{"Start such downloads right away rather than scheduling them for later.",
                  "Démarrez ce type de téléchargement tout de suite plutôt que de le planifier "
                  "pour plus tard."},
                 ActKind::kText,
                 ""}}}},
      {"status_queued",
       Entry{
           .severity = "info",
           .title = {"Waiting in the queue", "En attente dans la file"},
           .explanation = {"The download waits for a free slot: its queue already runs its maximum "
                           "number of downloads ({maxactive} at once by default).",
                           "Le téléchargement attend une place libre : sa file exécute déjà son "
                           "nombre maximal de téléchargements ({maxactive} à la fois par défaut)."},
           .causes = {},
           .suggestions = {{{"Raise the number of simultaneous downloads in Settings › Downloads.",
                             "Augmentez le nombre de téléchargements simultanés dans Paramètres › "
                             "Téléchargements."},
                            ActKind::kOpenSettings,
                            "downloads"},
                           {{"Start it now (Start) to bypass the queue.",
                             "Démarrez-le maintenant (Démarrer) pour passer devant la file."},
                            ActKind::kText,
                            ""}}}},
      {"waiting_disk",
       Entry{
           .severity = "warning",
           .title = {"Waiting for free disk space", "En attente d'espace disque libre"},
           .explanation =
               {"The free space on the destination disk is below the safety margin ({minfree} MB).",
                "L'espace libre sur le disque de destination est sous la marge de sécurité "
                "({minfree} Mo)."},
           .causes = {},
           .suggestions =
               {{{"Free some space: the download resumes automatically.",
                  "Libérez de l'espace : le téléchargement reprendra automatiquement."},
                 ActKind::kText,
                 ""},
                {{"Lower the safety margin or change the destination in Settings › Downloads.",
                  "Réduisez la marge de sécurité ou changez la destination dans Paramètres › "
                  "Téléchargements."},
                 ActKind::kOpenSettings,
                 "downloads"}}}},

  };
  // The table leaves by value and without a copy of its entries, being built in place or moved
  // out. Placeholders such as {n}, {sec}, {stall}, {minfree} and {maxactive} are still in the
  // texts at this point: they depend on settings and on the task, so they are filled at each
  // diagnosis and must not be replaced in the table, which would freeze the first values.
  return out;
}

// Builds the table of failed video downloads, kept apart from MainEntries so that it can be read
// alone as well as within the full set. Because both sets end up under the same keys in one map, a
// key used here must not occur in MainEntries, or one of the two entries would be lost; the prefix
// "media_" keeps them distinct. A new entry also needs a case in MediaTopic, which chooses the key
// for a failed task.
EntryTable MediaEntryTable() {
  // The single entry holds four causes and three suggestions, the most that an entry may have, so
  // an addition must replace something. The suggestions run from the session sent by the browser,
  // through cookies read by yt-dlp, to a retry; the retry is last because without a session it
  // would meet the same refusal. The French here uses the curved apostrophe, unlike the general
  // table, so a text search must try both forms. The accents and quotation marks require the file
  // to be saved and compiled as UTF-8.
  EntryTable out{
      {"media_login_required",
       Entry{
           .severity = "error",
           .title = {"This video needs you to be signed in",
                     "Cette vidéo nécessite d’être connecté"},
           .explanation =
               {"The site only gives this video to signed-in users, and Dovrik did not have a "
                "valid session for it: a download added with \"Add URL\" carries no browser "
                "session.",
                "Le site ne fournit cette vidéo qu’aux utilisateurs connectés, et Dovrik n’avait "
                "pas de session valide pour elle : un téléchargement ajouté avec « Ajouter une "
                "URL » ne transporte aucune session de navigateur."},
           .causes =
               {{"The post or the account is private, or only visible to signed-in users "
                 "(Instagram, TikTok, Facebook, X...)",
                 "La publication ou le compte est privé, ou visible seulement par les utilisateurs "
                 "connectés (Instagram, TikTok, Facebook, X…)"},
                {"The site asks for an age check or a \"not a bot\" check",
                 "Le site demande une vérification d’âge ou de « non-robot »"},
                {"The site limits anonymous access (too many posts viewed without an account)",
                 "Le site limite l’accès anonyme (trop de publications vues sans compte)"},
                {"The session cookies that were sent have expired or belong to a signed-out "
                 "browser",
                 "Les cookies de session envoyés ont expiré ou viennent d’un navigateur "
                 "déconnecté"}},
           .suggestions =
               {{{"Open the page of the video in your browser, sign in if needed, and click the "
                  "“Download this video” button that Dovrik shows at the top right of the video "
                  "(or right-click › Download media with Dovrik): the extension sends your session "
                  "securely, for this site only.",
                  "Ouvrez la page de la vidéo dans votre navigateur, connectez-vous si besoin, "
                  "puis cliquez sur le bouton « Télécharger cette vidéo » que Dovrik affiche en "
                  "haut à droite de la vidéo (ou clic droit › Télécharger le média avec Dovrik) : "
                  "l’extension transmet votre session de façon sécurisée, pour ce site seulement."},
                 ActKind::kText,
                 ""},
                {{"Or let yt-dlp use the cookies of the browser where you are signed in: Settings "
                  "› Video & audio › Cookies of the browser. Firefox works best; recent Chrome and "
                  "Edge on Windows encrypt their cookies in a way yt-dlp may not read.",
                  "Ou laissez yt-dlp utiliser les cookies du navigateur où vous êtes connecté : "
                  "Paramètres › Vidéo et audio › Cookies du navigateur. Firefox fonctionne le "
                  "mieux ; les versions récentes de Chrome et d’Edge sous Windows chiffrent leurs "
                  "cookies d’une façon que yt-dlp ne sait pas toujours lire."},
                 ActKind::kOpenSettings,
                 "media"},
                {{"Retry once your session is available.",
                  "Réessayez une fois votre session disponible."},
                 ActKind::kRetry,
                 ""}}}},
  };
  // Returned by value like the general table, so the caller owns the result and may merge it into
  // another map without affecting later calls. None of these texts holds a placeholder, so they
  // can be shown as they are; one added here would need a value that the diagnosis knows how to
  // fill, or the user would see the braces.
  return out;
}

}  // namespace dovrik::assistant::internal
