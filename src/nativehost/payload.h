// The checks every message handler applies to its payload: decoding into a record, URL members and
// task ids. Failures are HostErrors with the code bad_request. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace dovrik::nativehost {

inline constexpr size_t kMaxURLBytes = 16384;

// The payload as a JSON object: nothing, white space and "null" give an empty object; anything but
// an object is "payload must be a JSON object"; bad JSON "invalid payload: <redacted cause>".
[[nodiscard]] core::Result<core::Json> PayloadObject(std::string_view raw);

// Decodes raw into a T, ignoring members T does not list. Errors as PayloadObject, and a member of
// the wrong type as "invalid payload: <redacted cause>".
template <class T>
[[nodiscard]] core::Result<T> DecodePayload(std::string_view raw);

struct CheckedURL {
  std::string url;   // trimmed
  std::string host;  // lower case, without port, brackets and one trailing dot
};

// Checks one URL member named field: "<field> is required", "<field> is longer than 16384 bytes",
// "<field> contains control characters", "<field> must be an absolute URL". An empty optional
// URL gives empty results.
[[nodiscard]] core::Result<CheckedURL> CheckURL(std::string_view field, std::string_view value,
                                                bool required);

// 1 to 128 characters: a letter or digit, then letters, digits, "_", ".", ":" or "-".
bool ValidTaskID(std::string_view id);

core::Error PayloadDecodeError(const core::Error& cause);

template <class T>
core::Result<T> DecodePayload(std::string_view raw) {
  auto obj = PayloadObject(raw);
  if (!obj) return core::Fail(obj.error());
  auto decoded = core::FromJson<T>(*obj, core::DecodeOptions{});
  if (!decoded) return core::Fail(PayloadDecodeError(decoded.error()));
  return decoded;
}

}  // namespace dovrik::nativehost
