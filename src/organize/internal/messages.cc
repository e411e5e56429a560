/*
 * Picks the language of an answer and rewrites errors into that language. A request's language is
 * settled first, from query, setting or header, and comes out as "en" or "fr"; that code then
 * selects a column of one fixed table. Error rewriting starts from the error's type or identity
 * and changes its message, so callers can still test the result for the same error. The state here
 * is constant, so the order of calls does not matter beyond having the language first.
 */
#include "organize/internal/messages.h"

#include <array>

#include <fmt/format.h>

#include "apiutil/request.h"
#include "core/errors.h"
#include "core/text.h"

namespace dovrik::organize {
namespace {

struct Texts {
  std::string_view en, fr;
};

// A text's position is the numeric value of its Msg. The empty pairs at 9 and 15 fill values the
// enum does not use; removing one would shift every later text to the wrong message. A new text
// needs its enum value and its position to agree.
constexpr std::array<Texts, 21> kTexts = {{
    {"a URL is required", "une URL est requise"},
    {"the URL is not valid or its scheme is not allowed",
     "l'URL n'est pas valide ou son protocole n'est pas autorisé"},
    {"the size cannot be negative", "la taille ne peut pas être négative"},
    {"at least one task id is required", "au moins un identifiant de tâche est requis"},
    {"too many tasks in one request", "trop de tâches dans une seule requête"},
    {"the folder must be an absolute path", "le dossier doit être un chemin absolu"},
    {"a file name is required", "un nom de fichier est requis"},
    {"a task id is required", "un identifiant de tâche est requis"},
    {"task not found", "tâche introuvable"},
    {"", ""},
    {"the files could not be moved", "les fichiers n'ont pas pu être déplacés"},
    {"the download engine is not available", "le moteur de téléchargement n'est pas disponible"},
    {"a trash item id is required", "un identifiant d'élément de la corbeille est requis"},
    {"this operation is not possible in the current state of the task",
     "cette opération n'est pas possible dans l'état actuel de la tâche"},
    {"the destination is not a safe location", "la destination n'est pas un emplacement sûr"},
    {"", ""},
    {"secure must be true or false", "secure doit valoir true ou false"},
    {"trash item not found", "élément de la corbeille introuvable"},
    {"the trashed file no longer exists", "le fichier de la corbeille n'existe plus"},
    {"the request body is not valid JSON for this operation",
     "le corps de la requête n'est pas un JSON valide pour cette opération"},
    {"the file operation failed", "l'opération sur les fichiers a échoué"},
}};

}  // namespace

std::string_view Text(Msg msg, std::string_view lang) {
  // The checked access throws for a value beyond the table instead of reading past it.
  const Texts& t = kTexts.at(static_cast<size_t>(msg));
  // The comparison is exact, so "fr-CA" would get English here; such tags have to go through
  // NormLang first.
  return lang == "fr" ? t.fr : t.en;
}

std::string NormLang(std::string_view text) {
  const std::string lang = core::AsciiLower(core::TrimSpace(text));
  for (std::string_view code : {"fr", "en"}) {
    if (lang == code) return std::string(code);
    // The separator test keeps longer codes apart: "fr-ca" has a dash at index 2 and gives "fr",
    // while "fra" has a letter there and gives nothing.
    if (lang.size() > 2 && lang.starts_with(code) && (lang[2] == '-' || lang[2] == '_')) {
      return std::string(code);
    }
  }
  return {};
}

std::string RequestLang(const apiutil::Request& request, const core::Settings& settings) {
  // Just the first lang value is looked at. If it names no supported language, the search goes on
  // with the setting, so "?lang=de" is not an error.
  if (auto values = request.QueryValues("lang"); !values.empty()) {
    if (std::string lang = NormLang(values.front()); !lang.empty()) return lang;
  }
  if (std::string lang = NormLang(settings.general.language); !lang.empty()) return lang;
  for (const std::string& header : request.HeaderValues("Accept-Language")) {
    for (std::string_view range : apiutil::LanguageRanges(header)) {
      if (std::string lang = NormLang(range); !lang.empty()) return lang;
    }
  }
  return "en";
}

core::Error LocalizedError(std::string_view lang, const core::Error& err) {
  if (!err) return {};
  // Validation errors are handled before the sentinels. A body error keeps its field and puts the
  // original detail in parentheses after the translated text; errors on other fields pass through
  // unchanged.
  if (auto invalid = core::As<core::ValidationError>(err)) {
    if (invalid->field != "body") return err;
    return core::Error(std::make_shared<core::ValidationError>(
        "body", fmt::format("{} ({})", Text(Msg::kBadBody, lang), invalid->message)));
  }
  auto localized = [&](Msg msg) { return core::WithMessage(err, std::string(Text(msg, lang))); };
  // The checks run from top to bottom and the first match decides the text, so their order matters
  // for an error that matches more than one.
  if (core::Is(err, core::ErrTaskNotFound)) return localized(Msg::kTaskNotFound);
  if (core::Is(err, core::ErrNotFound)) return localized(Msg::kTrashNotFound);
  if (core::Is(err, core::ErrConflict)) return localized(Msg::kTrashedFileGone);
  if (core::Is(err, core::ErrInvalidState)) return localized(Msg::kInvalidState);
  if (core::Is(err, core::ErrFeatureNotAvailable)) return err;
  auto te = core::As<core::TaskError>(err);
  if (!te) return err;
  // An unsafe path gets the fixed text without the original detail. Other kinds keep theirs, so
  // "disk full" reads "the file operation failed (disk full)" in English.
  std::string message =
      te->kind == core::ErrorKind::kUnsafePath
          ? std::string(Text(Msg::kUnsafeDestination, lang))
          : fmt::format("{} ({})", Text(Msg::kFileOperationFailed, lang), te->message);
  return core::Error(te->With([&](core::TaskError& e) { e.message = std::move(message); }));
}

}  // namespace dovrik::organize
