// Reading route input: JSON bodies, whole bodies, query values, the {id} path value, URL sanity and
// the filter of the task lists. Every refusal is a validation error whose field names the input in
// the request's own notation ("body", a query parameter, a dotted member path), answered 400; a body
// above the route's limit is ErrBodyTooLarge, answered 413. Each call reads only the request it is
// given; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apiutil/http.h"
#include "core/error.h"
#include "core/json.h"
#include "core/requests.h"

namespace dovrik::api {

// The body ran past the route's limit ("request body too large").
using apiutil::ErrBodyTooLarge;

// Route body limits: core routes and feature-module routes.
inline constexpr uint64_t kBodyLimit = 8ull << 20;
inline constexpr uint64_t kModuleBodyLimit = 128ull << 20;
// Routes that need no token take small bodies only: what a caller without a token may make the
// daemon read and decode stays small.
inline constexpr uint64_t kPublicBodyLimit = 16ull << 10;

// The whole body. "missing request body" when the request has none, "empty request body" for one
// of nothing but white space (both on "body"); ErrBodyTooLarge past the limit; other read failures
// unchanged.
[[nodiscard]] core::Result<std::string> ReadBody(apiutil::Request& request);

namespace decode_internal {
// The one JSON value of the body. Sets *absent (and gives null) for a missing or blank body when
// optional; refusals as Decode says.
core::Result<core::Json> ReadValue(apiutil::Request& request, bool optional, bool* absent);
// A decoding failure in the words of the API.
core::Error RewordedError(const core::Error& decode_error);
}  // namespace decode_internal

// Decodes the body's one JSON value into target. optional: a missing or blank body leaves target
// as it is. strict: members target does not list are refused ("unknown field" on the member's
// path). Refusals: "missing request body", "empty request body", "invalid JSON: <reason>",
// "unexpected data after the JSON value" (all on "body"); "expected a JSON <number|boolean|array|
// object|string>" on a member of the wrong type; ErrBodyTooLarge.
template <class T>
[[nodiscard]] core::Result<void> Decode(apiutil::Request& request, T& target, bool strict,
                                        bool optional) {
  bool absent = false;
  auto json = decode_internal::ReadValue(request, optional, &absent);
  if (!json) return core::Fail(json.error());
  if (absent) return {};
  if (auto r = core::DecodeValue(*json, target, std::string(), {.strict = strict}); !r) {
    return core::Fail(decode_internal::RewordedError(r.error()));
  }
  return {};
}

// A boolean word, trimmed and in any case: 1, true, yes, on / 0, false, no, off; otherwise "must be
// true or false" on field.
[[nodiscard]] core::Result<bool> ParseBool(std::string_view field, std::string_view text);
// The first value of the parameter by ParseBool; absent or empty gives fallback.
[[nodiscard]] core::Result<bool> QueryBool(const apiutil::Request& request, std::string_view name,
                                           bool fallback);
// The first value of the parameter, trimmed: empty gives fallback; "must be an integer" when it is
// not one; with clamp a value above max becomes max; outside min..max "must be between <min> and
// <max>".
[[nodiscard]] core::Result<int64_t> QueryInt(const apiutil::Request& request, std::string_view name,
                                             int64_t fallback, int64_t min, int64_t max,
                                             bool clamp);

// Whether text is 1 to 128 characters of letters, digits, "_", ".", ":" and "-".
bool ValidID(std::string_view text);
// The {id} path value; "invalid identifier" on "id" unless ValidID.
[[nodiscard]] core::Result<std::string> PathID(const apiutil::Request& request);

inline constexpr size_t kMaxURLBytes = 16384;
// "URL longer than 16384 bytes" or "URL contains control characters" (below 32, or 127) on field;
// an empty URL passes.
[[nodiscard]] core::Result<void> CheckURLSanity(std::string_view field, std::string_view url);

// The filter, sort and paging of GET /api/v1/tasks (history false) and GET /api/v1/history
// (history true) from the query. Checks the parameters in a fixed order and gives the first
// refusal, on the parameter's name. limit 0 or absent gives 100, above 1000 gives 1000; archived
// absent hides archived tasks from the task list and shows everything in the history.
[[nodiscard]] core::Result<core::TaskFilter> ParseTaskFilter(const apiutil::Request& request,
                                                             bool history);

}  // namespace dovrik::api
