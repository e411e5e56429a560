// The texts file organization answers API callers with, in English and French, and the language
// of a request. The table is fixed at compile time; everything here is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "apiutil/http.h"
#include "core/error.h"
#include "core/settings.h"

namespace dovrik::organize {

enum class Msg {
  kURLRequired = 0,
  kURLInvalid = 1,
  kNegativeSize = 2,
  kTaskIDsRequired = 3,
  kTooManyTasks = 4,
  kFolderNotAbsolute = 5,
  kFileNameRequired = 6,
  kTaskIDRequired = 7,
  kTaskNotFound = 8,
  kFilesNotMoved = 10,
  kEngineUnavailable = 11,
  kTrashIDRequired = 12,
  kInvalidState = 13,
  kUnsafeDestination = 14,
  kSecureBool = 16,
  kTrashNotFound = 17,
  kTrashedFileGone = 18,
  kBadBody = 19,
  kFileOperationFailed = 20,
};

// The text of msg in lang: French for exactly "fr", English otherwise.
std::string_view Text(Msg msg, std::string_view lang);

// "en", "fr" or empty: "fr", "fr-…" and "fr_…" are French, "en", "en-…" and "en_…" English (after
// trimming and lower-casing); anything else ("fra", "*") is no language.
std::string NormLang(std::string_view text);

// The language of an API request: the first the query parameter lang, the setting
// general.language, or the entries of Accept-Language in their written order give; else "en".
std::string RequestLang(const apiutil::Request& request, const core::Settings& settings);

// The API form of one of the feature's errors in lang. Its identity and kind are kept, so the
// answer's HTTP status stays the one the original would get; only the text changes. A body
// validation error reads "<bad body text> (<its message>)"; other validation errors stay English;
// the not-found, conflict and invalid-state sentinels get their texts; a task error reads "the
// destination is not a safe location" (unsafe_path) or "<operation failed> (<its message>)".
core::Error LocalizedError(std::string_view lang, const core::Error& err);

// The message of one task's failure in a move: task not found, invalid state, an unsafe
// destination, a bad folder, else "the files could not be moved (<its text, redacted>)".
std::string FailureMessage(std::string_view lang, const core::Error& err);

// The secure query parameter of a trash deletion: absent is false; the last value, trimmed and
// lower-cased: empty, 1, on, yes, true are true; 0, no, off, false are false; anything else is a
// validation error on "secure".
core::Result<bool> SecureFlag(const apiutil::Request& r, std::string_view lang);

}  // namespace dovrik::organize
