// Test helpers for records' JSON forms: strict decoding of a text and encoding it back. Test-only.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.h"

namespace dovrik::core::testing {

// Decodes text strictly into a T and encodes that again; "decode: <message>" when decoding fails.
template <class T>
std::string StrictRoundTrip(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return "parse: " + parsed.error().Message();
  auto record = FromJson<T>(*parsed, {.strict = true});
  if (!record) return "decode: " + record.error().Message();
  return DumpJson(ToJson(*record));
}

// The message of decoding text strictly into a T; empty when it decodes.
template <class T>
std::string StrictDecodeError(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return "parse: " + parsed.error().Message();
  auto record = FromJson<T>(*parsed, {.strict = true});
  if (record) return std::string();
  if (!As<ValidationError>(record.error())) {
    return "not a validation error: " + record.error().Message();
  }
  return record.error().Message();
}

template <class T>
T MustDecode(std::string_view text) {
  auto parsed = ParseJson(text);
  EXPECT_TRUE(parsed) << text;
  if (!parsed) return T{};
  auto record = FromJson<T>(*parsed, {.strict = true});
  EXPECT_TRUE(record.has_value()) << record.error().Message();
  return record ? std::move(*record) : T{};
}

template <class T>
std::string Encode(const T& record) {
  return DumpJson(ToJson(record));
}

}  // namespace dovrik::core::testing
