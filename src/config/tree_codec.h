// Records as JSON trees, driven by their Fields lists: EncodeTree writes a record the way the
// settings are written (members left out when empty, absent lists as null, raw members as the
// values their text holds), DecodeRecordTree reads one back, and Describe gives each record type's
// member table (config/type_desc.h), which the undefined-member search and any walk by dotted key
// use. Templates; the tables are built once per type and then read-only, so all are safe from any
// thread. The settings' codec and table are compiled once, in settings_tree.cc.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/json_tree.h"
#include "config/type_desc.h"
#include "core/clock.h"
#include "core/enum_names.h"
#include "core/errors.h"
#include "core/json_fwd.h"
#include "core/json_members.h"
#include "core/list.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace dovrik::config {

namespace tree_internal {

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<core::List<T>> : std::true_type {};
template <class T>
struct IsVec : std::false_type {};
template <class T, class A>
struct IsVec<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOpt : std::false_type {};
template <class T>
struct IsOpt<std::optional<T>> : std::true_type {};

struct Describer {
  TypeDesc* out;
  template <class M>
  void operator()(const char* name, M&, core::FieldOptions = {}) {
    out->fields.emplace(name, &Describe<M>());
  }
};

class Encoder;
template <class T>
core::Result<void> Encode(const T& v, JsonValue& out);

class Encoder {
 public:
  template <class M>
  void operator()(const char* name, const M& value, core::FieldOptions options = {}) {
    if (err || (options.omit_empty && core::IsEmptyValue(value))) return;
    JsonValue v;
    if (auto encoded = Encode(value, v); !encoded) err = encoded.error();
    out.object.insert_or_assign(name, std::move(v));
  }
  JsonValue out = JsonValue::MakeObject();
  core::Error err;
};

template <class T>
core::Result<void> Encode(const T& v, JsonValue& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = JsonValue::Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    out = JsonValue::Number(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    auto text = FormatJsonNumber(v);
    if (!text) return core::Fail(text.error());
    out = JsonValue::Number(*text);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = JsonValue::String(v);
  } else if constexpr (core::NamedEnum<T>) {
    out = JsonValue::String(std::string(core::ToString(v)));
  } else if constexpr (std::is_same_v<T, core::Time>) {
    out = JsonValue::String(core::FormatRFC3339(v));
  } else if constexpr (std::is_same_v<T, core::RawJson>) {
    auto tree = ParseJsonTree(v.text);
    if (!tree) return core::Fail(core::Wrap(tree.error(), "raw JSON value"));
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
      if (auto encoded = Encode(v[i], out.array[i]); !encoded) return encoded;
    }
  } else if constexpr (IsMap<T>::value) {
    out = JsonValue::MakeObject();
    for (const auto& [k, item] : v) {
      JsonValue j;
      if (auto encoded = Encode(item, j); !encoded) return encoded;
      out.object.insert_or_assign(core::json_internal::KeyText(k), std::move(j));
    }
  } else {
    Encoder enc;
    const_cast<T&>(v).Fields(enc);  // Fields only reads through an encoder
    if (enc.err) return core::Fail(enc.err);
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

// A member of a tree that holds the wrong kind of JSON value for its type.
struct TreeTypeMismatch final : core::ErrorDetail {
  std::string path;      // member names only ("organize.categories.name"); empty for the root
  std::string expected;  // JsonTypeName of the member's type
  std::string found;     // "bool", "string", "number", "array", "object", or "number <literal>"
  std::string field;     // with positions and keys ("organize.categories[0].name")

  // "<path>: expected <expected>, got <found>"
  std::string Message() const override;
};

namespace tree_internal {

core::Error MismatchError(const std::string& path, const std::string& field,
                          std::string_view expected, std::string found);
bool DoubleLiteral(const std::string& text, double& out);

template <class T>
core::Result<void> Decode(const JsonValue& j, T& out, const std::string& path,
                          const std::string& field);

// Visits the one member named `name` of a record.
struct MemberDecoder {
  std::string_view name;
  const JsonValue* value;
  const std::string* path;
  const std::string* field;
  core::Error err;
  template <class M>
  void operator()(const char* member, M& target, core::FieldOptions = {}) {
    if (name != member) return;
    std::string p = path->empty() ? std::string(member) : *path + "." + member;
    std::string f = field->empty() ? std::string(member) : *field + "." + member;
    if (auto decoded = Decode(*value, target, p, f); !decoded) err = decoded.error();
  }
};

template <class T>
core::Result<void> Decode(const JsonValue& j, T& out, const std::string& path,
                          const std::string& field) {
  using K = JsonValue::Kind;
  auto mismatch = [&] {
    return core::Fail(
        MismatchError(path, field, JsonTypeName(Describe<T>()), std::string(KindName(j))));
  };
  if constexpr (std::is_same_v<T, core::RawJson>) {
    out.text = DumpJsonTree(j);
    return {};
  } else if constexpr (IsOpt<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto decoded = Decode(j, v, path, field); !decoded) return decoded;
    out = std::move(v);
    return {};
  } else if constexpr (IsList<T>::value) {
    if (j.is_null()) {
      out = T();
      return {};
    }
    if (j.kind != K::kArray) return mismatch();
    std::vector<typename T::value_type> items(j.array.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto decoded = Decode(j.array[i], items[i], path, field + "[" + std::to_string(i) + "]");
          !decoded) {
        return decoded;
      }
    }
    out = T(std::move(items));
    return {};
  } else if constexpr (IsMap<T>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (j.kind != K::kObject) return mismatch();
    T items;
    for (const auto& [key, value] : j.object) {
      typename T::mapped_type item{};
      if (auto decoded = Decode(value, item, path, field + "[" + core::Quote(key) + "]");
          !decoded) {
        return decoded;
      }
      items.emplace(key, std::move(item));
    }
    out = std::move(items);
    return {};
  } else if (j.is_null()) {
    return {};  // null leaves a plain member as it was
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.kind != K::kBool) return mismatch();
    out = j.boolean;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.kind != K::kNumber) return mismatch();
    int64_t v = 0;
    if (!IntegerLiteral(j.text, v)) {
      return core::Fail(MismatchError(path, field, "number", "number " + j.text));
    }
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.kind != K::kNumber) return mismatch();
    double v = 0;
    if (!DoubleLiteral(j.text, v)) {
      return core::Fail(MismatchError(path, field, "number", "number " + j.text));
    }
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.kind != K::kString) return mismatch();
    out = j.text;
    return {};
  } else if constexpr (core::NamedEnum<T>) {
    if (j.kind != K::kString) return mismatch();
    auto v = core::ParseEnum<T>(j.text);
    if (!v) return core::Fail(core::InvalidError(field, "unknown value {}", core::Quote(j.text)));
    out = *v;
    return {};
  } else if constexpr (std::is_same_v<T, core::Time>) {
    if (j.kind != K::kString) {
      return core::Fail(core::InvalidError(field, "a time must be an RFC 3339 string"));
    }
    auto t = core::ParseRFC3339(j.text);
    if (!t) return core::Fail(core::InvalidError(field, "{}", t.error().Message()));
    out = *t;
    return {};
  } else {
    if (j.kind != K::kObject) return mismatch();
    // Members in the document's (sorted) order, so the first mismatch is the first one written.
    for (const auto& [name, value] : j.object) {
      MemberDecoder dec{name, &value, &path, &field, {}};
      out.Fields(dec);
      if (dec.err) return core::Fail(dec.err);
    }
    return {};
  }
}

}  // namespace tree_internal

// A T read from a tree over its default value, as the settings decoder reads a document: members
// the record does not define are ignored, null empties lists, maps and optional values and leaves
// other members at their defaults. Errors: a TreeTypeMismatch, or a validation error for a time
// text that is no time.
template <class T>
core::Result<T> DecodeRecordTree(const JsonValue& tree) {
  T out{};
  if (auto decoded = tree_internal::Decode(tree, out, std::string(), std::string()); !decoded) {
    return core::Fail(decoded.error());
  }
  return out;
}

// The record as a tree; fails when a raw member does not hold JSON or a number is not finite.
template <class T>
core::Result<JsonValue> EncodeTree(const T& value) {
  JsonValue out;
  if (auto encoded = tree_internal::Encode(value, out); !encoded) {
    return core::Fail(encoded.error());
  }
  return out;
}

}  // namespace dovrik::config

extern template dovrik::core::Result<dovrik::config::JsonValue>
dovrik::config::EncodeTree<dovrik::core::Settings>(const dovrik::core::Settings&);
extern template dovrik::core::Result<dovrik::core::Settings>
dovrik::config::DecodeRecordTree<dovrik::core::Settings>(const dovrik::config::JsonValue&);
