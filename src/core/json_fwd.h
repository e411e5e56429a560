// The JSON value type and the codec's declarations, without the cost of the full library header.
// Record headers include this; code that builds or reads Json values includes core/json.h.
//
// A record header names its codec (ToJson, AppendJsonText, DecodeValue) with DOVRIK_JSON_CODEC(T)
// (at global scope, T fully qualified), and one .cc file of its package compiles it with
// DOVRIK_JSON_CODEC_INSTANTIATE(T) after including core/json.h. Every other file then calls that
// one copy instead of compiling the codec again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace dovrik::core {

// How a record's member list (its Fields method) marks a member; see core/json.h.
struct FieldOptions {
  bool omit_empty = false;
};
inline constexpr FieldOptions kOmitEmpty{.omit_empty = true};

// Bytes travel as standard padded base64, as Go-era peers expect of byte fields.
using Bytes = std::vector<uint8_t>;

// Objects keep their members in insertion order, so records encode in their documented order.
using Json = nlohmann::ordered_json;

struct DecodeOptions {
  bool strict = false;  // refuse members the record does not list
};

// Defined in core/json.h.
template <class T>
Json ToJson(const T& value);
template <class T>
Result<void> DecodeValue(const Json& j, T& out, const std::string& path,
                         const DecodeOptions& options);
template <class T>
Result<T> FromJson(const Json& j, const DecodeOptions& options = {});
template <class T>
void AppendJsonText(std::string& out, const T& value);

}  // namespace dovrik::core

#define DOVRIK_JSON_CODEC(T)                                                    \
  extern template ::dovrik::core::Json dovrik::core::ToJson<T>(const T&);       \
  extern template void dovrik::core::AppendJsonText<T>(std::string&, const T&); \
  extern template ::dovrik::core::Result<void> dovrik::core::DecodeValue<T>(    \
      const ::dovrik::core::Json&, T&, const std::string&, const ::dovrik::core::DecodeOptions&)

#define DOVRIK_JSON_CODEC_INSTANTIATE(T)                                 \
  template ::dovrik::core::Json dovrik::core::ToJson<T>(const T&);       \
  template void dovrik::core::AppendJsonText<T>(std::string&, const T&); \
  template ::dovrik::core::Result<void> dovrik::core::DecodeValue<T>(    \
      const ::dovrik::core::Json&, T&, const std::string&, const ::dovrik::core::DecodeOptions&)
