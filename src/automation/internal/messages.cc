/*
 * Turns a message key, a language and arguments into one finished string, from a compiled-in table
 * with an English and a French text per key. TrArgs finds the key, picks the language and hands
 * the text to Format, which fills placeholders by position; ActionLabel takes the same path
 * through the "action." keys. NormLang reduces a free language text to "fr", "en" or nothing, and
 * LangFromSettings applies it to the setting first and the environment after. Its result is the
 * form that the exact comparisons with "fr" in TrArgs and FormatBytes need.
 */
#include "automation/internal/messages.h"

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "core/text.h"

namespace dovrik::automation {
namespace {

// Views of string literals, which live as long as the program, so entries can be copied and
// returned without owning anything.
struct Texts {
  std::string_view en;
  std::string_view fr;
};

// The static is built on the first call, which C++ makes thread-safe, and is const from then on.
// Both texts of a key must take the same arguments in the same order, since Format fills by
// position: "power.notAllowed" names the queue first and the action second in both languages.
// "{dir}" is plain text here, as Format reacts to '%' alone.
const std::map<std::string_view, Texts>& Table() {
  static const std::map<std::string_view, Texts> table = {
      {"daily", {"Daily", "quotidien"}},
      {"monthly", {"Monthly", "mensuel"}},
      {"quota.title", {"Data quota reached", "Quota de données atteint"}},
      {"quota.paused",
       {"%s quota of %s reached: downloads are paused until the next period.",
        "Quota %s de %s atteint : les téléchargements sont suspendus jusqu'à la prochaine "
        "période."}},
      {"quota.limited",
       {"%s quota of %s reached: the speed is limited to %s until the next period.",
        "Quota %s de %s atteint : la vitesse est limitée à %s jusqu'à la prochaine période."}},
      {"power.title", {"Downloads complete", "Téléchargements terminés"}},
      {"power.pending",
       {"%s in %d s. Cancel it from Dovrik if needed.",
        "%s dans %d s. Vous pouvez l'annuler depuis Dovrik."}},
      {"power.canceled",
       {"The action \"%s\" planned after the downloads was canceled.",
        "L'action « %s » prévue après les téléchargements a été annulée."}},
      {"power.unavailable",
       {"The power action \"%s\" is not available on this system.",
        "L'action d'alimentation « %s » n'est pas disponible sur ce système."}},
      {"power.failed",
       {"The power action \"%s\" failed: %s", "L'action d'alimentation « %s » a échoué : %s"}},
      {"power.notAllowed",
       {"Queue %s is finished but power actions are not allowed in the settings: \"%s\" was not "
        "performed.",
        "La file %s est terminée mais les actions d'alimentation ne sont pas autorisées dans les "
        "paramètres : « %s » n'a pas été effectuée."}},
      {"queue.done.title", {"Queue finished", "File terminée"}},
      {"queue.done",
       {"All the downloads of queue %s are complete.",
        "Tous les téléchargements de la file %s sont terminés."}},
      {"post.notify.title", {"Download processed", "Téléchargement traité"}},
      {"post.notify", {"%s is ready.", "%s est prêt."}},
      {"route.scheduleNotFound",
       {"This schedule does not exist.", "Cette planification n'existe pas."}},
      {"route.commandNotFound",
       {"This command is not one of the allowed commands.",
        "Cette commande ne fait pas partie des commandes autorisées."}},
      {"route.commandNotStarted",
       {"The command could not be started: %s", "La commande n'a pas pu être lancée : %s"}},
      {"route.commandTimeout",
       {"The command was stopped after %d s.", "La commande a été arrêtée après %d s."}},
      {"route.commandFilesDeleted",
       {"Commands run in a temporary empty folder, deleted afterwards: the files written there "
        "were deleted (%s). Write to {dir} (DOVRIK_DIR) or an absolute path.",
        "Les commandes s'exécutent dans un dossier temporaire vide, supprimé ensuite : les "
        "fichiers qui y ont été écrits ont été supprimés (%s). Écrivez dans {dir} (DOVRIK_DIR) "
        "ou un chemin absolu."}},
      {"route.urlRequired", {"A URL is required.", "Une URL est obligatoire."}},
      {"route.urlTooLong",
       {"The URL is too long (at most %d bytes).",
        "L'URL est trop longue (%d octets au maximum)."}},
      {"route.bodyInvalid",
       {"The request body is not valid: %s", "Le corps de la requête n'est pas valide : %s"}},
      {"route.scheduleFailed",
       {"The schedule action failed: %s", "L'action de la planification a échoué : %s"}},
      {"watch.failed",
       {"Dovrik could not import this file:\n%s\n",
        "Dovrik n'a pas pu importer ce fichier :\n%s\n"}},
      {"watch.noLinks",
       {"no download link was found in the file",
        "aucun lien de téléchargement n'a été trouvé dans le fichier"}},
      {"watch.noParser",
       {"link lists cannot be imported by this installation",
        "cette installation ne peut pas importer de listes de liens"}},
      {"watch.tooLarge", {"the file is larger than %s", "le fichier dépasse %s"}},
      {"action.shutdown", {"Shutdown", "Arrêt"}},
      {"action.sleep", {"Sleep", "Mise en veille"}},
      {"action.hibernate", {"Hibernation", "Mise en veille prolongée"}},
      {"action.quit", {"Quitting Dovrik", "Fermeture de Dovrik"}},
  };
  return table;
}

// The type held by the argument decides the output, not the verb: a string given for %d is
// inserted as text.
std::string ArgText(const TextArg& arg) {
  if (const auto* s = std::get_if<std::string>(&arg)) return *s;
  return std::to_string(std::get<int64_t>(arg));
}

// printf's %s and %d over args in order ("%%" is a percent sign); a verb without an argument
// stays as written.
std::string Format(std::string_view text, const std::vector<TextArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A '%' that ends the text is copied, and this test also keeps text[i + 1] in range.
    if (c != '%' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char verb = text[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
    } else if ((verb == 's' || verb == 'd') && next < args.size()) {
      // The argument goes straight to the output and is not scanned again, so a file name that
      // contains "%s" stays intact. Arguments beyond the last verb are ignored.
      out += ArgText(args[next++]);
      ++i;
    } else {
      // Only the '%' is copied here; the next round copies the following character as ordinary
      // text.
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string NormLang(std::string_view text) {
  std::string s = core::AsciiLower(core::TrimSpace(text));
  // Only the first two letters count, so "fr_FR.UTF-8" and "French" both give "fr".
  if (s.starts_with("fr")) return "fr";
  if (s.starts_with("en")) return "en";
  return "";
}

std::string LangFromSettings(std::string_view general_language) {
  if (std::string l = NormLang(general_language); !l.empty()) return l;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    // A variable that is set but names neither language, such as "C", is passed over like an unset
    // one.
    if (std::string l = NormLang(value); !l.empty()) return l;
  }
  return "en";
}

std::string TrArgs(std::string_view lang, std::string_view key, const std::vector<TextArg>& args) {
  auto it = Table().find(key);
  if (it == Table().end()) return std::string(key);
  std::string_view text = lang == "fr" ? it->second.fr : it->second.en;
  // Format is not run without arguments, so even a "%%" would come out doubled.
  if (args.empty()) return std::string(text);
  return Format(text, args);
}

std::string ActionLabel(std::string_view lang, std::string_view action) {
  // Each of the four power actions has an "action." entry. Without this test another name would
  // come back from TrArgs with the prefix, as "action.reboot".
  if (IsPowerAction(action)) {
    return TrArgs(lang, std::string("action.").append(action), {});
  }
  return std::string(action);
}

std::string FormatBytes(std::string_view lang, int64_t n) {
  static constexpr std::string_view kEnglish[] = {"B", "KB", "MB", "GB", "TB"};
  static constexpr std::string_view kFrench[] = {"o", "Ko", "Mo", "Go", "To"};
  // The two arrays must keep the same length: the reference can bind to either only because they
  // have one type.
  const auto& units = lang == "fr" ? kFrench : kEnglish;
  if (n < 1024) return fmt::format("{} {}", n, units[0]);
  double value = static_cast<double>(n);
  int unit = 0;
  // The limit on unit keeps the index inside the five names. 1536 is divided once and gives 1.5
  // with unit 1; 2^50 is divided four times and stays at 1024.0 with unit 4.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  std::string out = fmt::format("{:.1f} {}", value, units[unit]);
  if (lang == "fr") {
    // fmt writes a point here whatever the process locale is, so the French comma is put in by
    // hand.
    if (size_t dot = out.find('.'); dot != std::string::npos) out[dot] = ',';
  }
  return out;
}

}  // namespace dovrik::automation
