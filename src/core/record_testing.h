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
  T record{};
  if (Error err = FromJson(*parsed, record, {.strict = true})) return "decode: " + err.Message();
  return DumpJson(ToJson(record));
}

// The message of decoding text strictly into a T; empty when it decodes.
template <class T>
std::string StrictDecodeError(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return "parse: " + parsed.error().Message();
  T record{};
  Error err = FromJson(*parsed, record, {.strict = true});
  if (err && !As<ValidationError>(err)) return "not a validation error: " + err.Message();
  return err ? err.Message() : std::string();
}

template <class T>
T MustDecode(std::string_view text) {
  T record{};
  auto parsed = ParseJson(text);
  EXPECT_TRUE(parsed) << text;
  if (parsed) {
    Error err = FromJson(*parsed, record, {.strict = true});
    EXPECT_FALSE(err) << err.Message();
  }
  return record;
}

template <class T>
std::string Encode(const T& record) {
  return DumpJson(ToJson(record));
}

}  // namespace dovrik::core::testing
