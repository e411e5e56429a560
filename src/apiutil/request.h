// Reading API requests: JSON bodies with a fixed size limit and messages, and query parameters.
//
// Route handlers call these on the request they serve. Refused input comes back as a validation
// error (field "body" for bodies, the parameter's name for query values), which WriteError answers
// with 400 invalid_input. Each call reads only the request it is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apiutil/http.h"
#include "core/json.h"

namespace dovrik::apiutil {

// The most of a body that DecodeJSON reads.
inline constexpr size_t kMaxJSONBody = 8 * 1024 * 1024;

namespace request_internal {
// One JSON value from the front of the body; data after it is not read.
core::Result<core::Json> ReadJSONBody(Request& request);
// A failure to fill the target, as a validation error of the field "body".
core::Error BodyError(const core::Error& decode_error);
}  // namespace request_internal

// Decodes the first JSON value of the body as a T (a record with Fields, or core::Json). With
// disallow_unknown, an object member the target does not list is refused. Reads at most
// kMaxJSONBody bytes; data after the value is not read. Refusals are validation errors of the field
// "body": "missing request body" (none), "empty request body" (nothing but white space), or
// "invalid JSON: " with the reason, which covers a body cut at the limit. A body that cannot be
// read fails with the reader's error (so a body above the server's limit or a cancelled request
// keeps its own answer).
template <class T>
[[nodiscard]] core::Result<T> DecodeJSON(Request& request, bool disallow_unknown) {
  auto json = request_internal::ReadJSONBody(request);
  if (!json) return core::Fail(json.error());
  if constexpr (std::is_same_v<T, core::Json>) {
    return std::move(*json);
  } else {
    auto value = core::FromJson<T>(*json, {.strict = disallow_unknown});
    if (!value) return core::Fail(request_internal::BodyError(value.error()));
    return value;
  }
}

// DecodeJSON onto a given value: the members the body leaves out keep target's values, at every
// level. target changes only when the whole body decodes. Errors as DecodeJSON's.
template <class T>
[[nodiscard]] core::Result<void> DecodeJSONOnto(Request& request, T& target,
                                                bool disallow_unknown) {
  auto json = request_internal::ReadJSONBody(request);
  if (!json) return core::Fail(json.error());
  T value = target;
  if (auto r = core::DecodeValue(*json, value, std::string(), {.strict = disallow_unknown}); !r) {
    return core::Fail(request_internal::BodyError(r.error()));
  }
  target = std::move(value);
  return {};
}

// The first value of the parameter as a decimal integer (an optional sign, then digits); the
// default when the parameter is absent or empty; a validation error of the field name, "must be an
// integer", for anything else (out of range included).
core::Result<int64_t> QueryInt(const Request& request, std::string_view name, int64_t fallback);

struct QueryFlag {
  bool value = false;
  bool present = false;  // given and not empty
};
// The first value of the parameter: absent or empty {false, not present}; "1", "true" or "yes" in
// any letter case {true, present}; anything else {false, present}.
QueryFlag QueryBool(const Request& request, std::string_view name);

// Every value of the parameter in order, each split at ",", the pieces trimmed, empty ones dropped:
// "a, b" and ",c," given twice give a, b, c.
std::vector<std::string> QueryList(const Request& request, std::string_view name);

// The language ranges of an Accept-Language value in the order written: split at ",", each cut at
// its first ";" (quality weights are ignored) and trimmed; empty ranges are left out. Every route
// that picks a language reads the header through this.
std::vector<std::string_view> LanguageRanges(std::string_view accept_language);

}  // namespace dovrik::apiutil
