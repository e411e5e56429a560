// Text forms of the enumerations that travel as words on the wire ("queued", "http", ...).
//
// An enumeration E opts in by specializing EnumNames<E> with `static constexpr std::array kNames`,
// listing the texts in the order of E's values (which must be 0, 1, 2, ...).
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>

namespace dovrik::core {

template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::kNames; };

template <NamedEnum E>
constexpr std::string_view ToString(E value) {
  auto index = static_cast<size_t>(value);
  return index < EnumNames<E>::kNames.size() ? EnumNames<E>::kNames[index] : std::string_view();
}

template <NamedEnum E>
constexpr std::optional<E> ParseEnum(std::string_view text) {
  for (size_t i = 0; i < EnumNames<E>::kNames.size(); ++i) {
    if (EnumNames<E>::kNames[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace dovrik::core
