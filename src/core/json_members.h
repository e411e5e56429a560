// How both JSON codecs (core/json.h and config's tree codec) judge a member empty for
// omit-when-empty, and how they write map keys. Free of the JSON library, so the tree codec's users
// do not parse it.
#pragma once

#include <string>
#include <type_traits>

#include "core/enum_names.h"

namespace dovrik::core {

// Emptiness as omit-when-empty understands it: false, zero, the empty word of an enumeration, no
// value, an empty text, list or map.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (NamedEnum<T>) {
    return ToString(v).empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.is_null(); }) {
    return v.is_null();
  } else {
    return false;  // records and times are never empty
  }
}

namespace json_internal {

// Map keys are texts on the wire; integer keys are their decimal form, enumerations their word.
template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_integral_v<K>) {
    return std::to_string(k);
  } else if constexpr (NamedEnum<K>) {
    return std::string(ToString(k));
  } else {
    return std::string(k);
  }
}

}  // namespace json_internal
}  // namespace dovrik::core
