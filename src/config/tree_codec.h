// Records as JSON trees, driven by their Fields lists: EncodeTree writes a record the way the
// settings are written (members left out when empty, absent lists as null, raw members as the
// values their text holds), and Describe gives each record type's member table, which the
// undefined-member search and any walk by dotted key use. Header-only templates; the tables are
// built once per type and then read-only, so both are safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/json_tree.h"
#include "core/json.h"
#include "core/list.h"

namespace dovrik::config {

// The member table of a type: what kind of JSON value it takes, its element type (lists, maps) and
// its members (records). Times and raw JSON values take any value.
struct TypeDesc {
  enum class Kind { kAny, kBool, kNumber, kString, kList, kMap, kRecord };
  Kind kind = Kind::kAny;
  const TypeDesc* elem = nullptr;
  std::map<std::string, const TypeDesc*, std::less<>> fields;
};

// "boolean", "number", "string", "array", "object", or "value" for a type that takes any.
std::string_view JsonTypeName(const TypeDesc& type);

template <class T>
const TypeDesc& Describe();

namespace tree_internal {

template <class T> struct IsList : std::false_type {};
template <class T> struct IsList<core::List<T>> : std::true_type {};
template <class T> struct IsVec : std::false_type {};
template <class T, class A> struct IsVec<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T> struct IsOpt : std::false_type {};
template <class T> struct IsOpt<std::optional<T>> : std::true_type {};

struct Describer {
  TypeDesc* out;
  template <class M>
  void operator()(const char* name, M&, core::FieldOptions = {}) {
    out->fields.emplace(name, &Describe<M>());
  }
};

class Encoder;
template <class T>
core::Error Encode(const T& v, JsonValue& out);

class Encoder {
 public:
  template <class M>
  void operator()(const char* name, const M& value, core::FieldOptions options = {}) {
    if (err || (options.omit_empty && core::IsEmptyValue(value))) return;
    JsonValue v;
    err = Encode(value, v);
    out.object.insert_or_assign(name, std::move(v));
  }
  JsonValue out = JsonValue::MakeObject();
  core::Error err;
};

template <class T>
core::Error Encode(const T& v, JsonValue& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = JsonValue::Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    out = JsonValue::Number(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    auto text = FormatJsonNumber(v);
    if (!text) return text.error();
    out = JsonValue::Number(*text);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = JsonValue::String(v);
  } else if constexpr (core::NamedEnum<T>) {
    out = JsonValue::String(std::string(core::ToString(v)));
  } else if constexpr (std::is_same_v<T, core::Time>) {
    out = JsonValue::String(core::FormatRFC3339(v));
  } else if constexpr (std::is_same_v<T, core::RawJson>) {
    auto tree = ParseJsonTree(v.text);
    if (!tree) return core::Wrap(tree.error(), "raw JSON value");
    out = std::move(*tree);
  } else if constexpr (IsOpt<T>::value) {
    if (!v) {
      out = JsonValue::Null();
      return {};
    }
    return Encode(*v, out);
  } else if constexpr (IsList<T>::value || IsVec<T>::value) {
    if constexpr (IsList<T>::value) {
      if (v.absent()) {
        out = JsonValue::Null();
        return {};
      }
    }
    out = JsonValue::MakeArray();
    out.array.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (core::Error e = Encode(v[i], out.array[i])) return e;
    }
  } else if constexpr (IsMap<T>::value) {
    out = JsonValue::MakeObject();
    for (const auto& [k, item] : v) {
      JsonValue j;
      if (core::Error e = Encode(item, j)) return e;
      out.object.insert_or_assign(core::json_internal::KeyText(k), std::move(j));
    }
  } else {
    Encoder enc;
    const_cast<T&>(v).Fields(enc);  // Fields only reads through an encoder
    if (enc.err) return enc.err;
    out = std::move(enc.out);
  }
  return {};
}

}  // namespace tree_internal

template <class T>
const TypeDesc& Describe() {
  using namespace tree_internal;
  static const TypeDesc desc = [] {
    TypeDesc d;
    if constexpr (std::is_same_v<T, bool>) {
      d.kind = TypeDesc::Kind::kBool;
    } else if constexpr (std::is_arithmetic_v<T>) {
      d.kind = TypeDesc::Kind::kNumber;
    } else if constexpr (std::is_same_v<T, std::string> || core::NamedEnum<T>) {
      d.kind = TypeDesc::Kind::kString;
    } else if constexpr (std::is_same_v<T, core::Time> || std::is_same_v<T, core::RawJson>) {
      d.kind = TypeDesc::Kind::kAny;
    } else if constexpr (IsOpt<T>::value) {
      d = Describe<typename T::value_type>();  // an optional value is described as its value
    } else if constexpr (IsList<T>::value || IsVec<T>::value) {
      d.kind = TypeDesc::Kind::kList;
      d.elem = &Describe<typename T::value_type>();
    } else if constexpr (IsMap<T>::value) {
      d.kind = TypeDesc::Kind::kMap;
      d.elem = &Describe<typename T::mapped_type>();
    } else {
      d.kind = TypeDesc::Kind::kRecord;
      T sample{};
      Describer describer{&d};
      sample.Fields(describer);
    }
    return d;
  }();
  return desc;
}

// The record as a tree; fails when a raw member does not hold JSON or a number is not finite.
template <class T>
core::Result<JsonValue> EncodeTree(const T& value) {
  JsonValue out;
  if (core::Error e = tree_internal::Encode(value, out)) return core::Fail(e);
  return out;
}

}  // namespace dovrik::config
