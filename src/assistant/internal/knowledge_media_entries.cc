#include "assistant/internal/knowledge_entries.h"

namespace dovrik::assistant::internal {

EntryTable MediaEntryTable() {
  EntryTable out{
      {"media_browser_cookies",
       Entry{.severity = "error",
             .title = {"Dovrik cannot read the cookies of your browser",
                       "Dovrik ne peut pas lire les cookies de votre navigateur"},
             .explanation = {"yt-dlp could not read the session cookies of the browser named in "
                             "the settings.",
                             "yt-dlp n’a pas pu lire les cookies de session du navigateur indiqué "
                             "dans les réglages."},
             .causes = {{"The browser is open and locks its cookie database",
                         "Le navigateur est ouvert et verrouille sa base de cookies"},
                        {"Recent Chrome and Edge on Windows encrypt their cookies in a way yt-dlp "
                         "may not read",
                         "Les versions récentes de Chrome et d’Edge sous Windows chiffrent leurs "
                         "cookies d’une façon que yt-dlp ne sait pas toujours lire"},
                        {"The browser or the profile in the settings does not exist",
                         "Le navigateur ou le profil indiqué dans les réglages n’existe pas"}},
             .suggestions = {{{"Choose another browser, Firefox preferably, in Settings › Video & "
                               "audio › Cookies of the browser.",
                               "Choisissez un autre navigateur, de préférence Firefox, dans "
                               "Paramètres › Vidéo et audio › Cookies du navigateur."},
                              ActKind::kOpenSettings,
                              "media"},
                             {{"Or close the browser, or use the Dovrik button on the video in "
                               "your browser.",
                               "Ou fermez le navigateur, ou utilisez le bouton Dovrik sur la vidéo "
                               "dans votre navigateur."},
                              ActKind::kText,
                              ""},
                             {{"Retry once the cookies can be read.",
                               "Réessayez une fois les cookies lisibles."},
                              ActKind::kRetry,
                              ""}}}},
      {"media_geo_restricted",
       Entry{.severity = "error",
             .title = {"This video is not available in your region",
                       "Cette vidéo n’est pas disponible dans votre région"},
             .explanation = {"The site does not offer this video in the country it sees you in.",
                             "Le site ne propose pas cette vidéo dans le pays où il vous situe."},
             .causes = {{"The rights of the video are limited to some countries",
                         "Les droits de la vidéo sont limités à certains pays"},
                        {"Your VPN or proxy shows another country",
                         "Votre VPN ou votre proxy vous situe dans un autre pays"}},
             .suggestions = {{{"Check whether the video is offered in your country.",
                               "Vérifiez si la vidéo est proposée dans votre pays."},
                              ActKind::kText,
                              ""},
                             {{"Set a proxy located where the video is offered, in Settings › "
                               "Network, if the site allows it.",
                               "Indiquez un proxy situé là où la vidéo est proposée, dans "
                               "Paramètres › Réseau, si le site l’autorise."},
                              ActKind::kSetProxy,
                              ""}}}},
      {"media_unavailable",
       Entry{.severity = "error",
             .title = {"This video is no longer available", "Cette vidéo n’est plus disponible"},
             .explanation = {"The site no longer offers this video.",
                             "Le site ne propose plus cette vidéo."},
             .causes = {{"The video was deleted by its author",
                         "La vidéo a été supprimée par son auteur"},
                        {"The video was removed by the site", "La vidéo a été retirée par le site"},
                        {"The account that published it was closed",
                         "Le compte qui l’a publiée a été fermé"}},
             .suggestions =
                 {{{"Check the link in your browser.", "Vérifiez le lien dans votre navigateur."},
                   ActKind::kText,
                   ""},
                  {{"Look for another copy of the video.", "Cherchez une autre copie de la vidéo."},
                   ActKind::kText,
                   ""}}}},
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
  return out;
}

}  // namespace dovrik::assistant::internal
