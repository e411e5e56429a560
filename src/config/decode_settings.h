// Decoding a JSON document into the typed settings, with the type-mismatch report the settings loader
// and the merge-patch route need: which member (its path of member names, without list positions or
// map keys), what type it expects, and what kind of JSON value was found. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/settings.h"

namespace dovrik::config {

// A member holding the wrong kind of JSON value.
struct TypeMismatch final : core::ErrorDetail {
  std::string path;      // "downloads.maxActive", "organize.categories.name"; empty for the document
  std::string expected;  // "boolean", "number", "string", "array", "object"
  std::string found;     // "bool", "string", "number", "array", "object", or "number <literal>"
  std::string field;     // the full path with positions and keys ("organize.categories[0].name")

  // "<path>: expected <expected>, got <found>"
  std::string Message() const override;
};

// The settings a JSON document describes. Members the records do not define are ignored; null leaves
// a member at the value a new record holds. Errors: a TypeMismatch, or another decoding failure (a
// time text that is no time, an unknown enumeration word) as the decoder reports it.
[[nodiscard]] core::Result<core::Settings> DecodeSettings(std::string_view json_text);

}  // namespace dovrik::config
