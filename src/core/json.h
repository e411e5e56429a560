// Encoding and decoding records as JSON from one description of their members.
//
// A record lists its members once, in their documented order:
//
//   struct Checksum {
//     std::string algo;
//     std::string value;
//     template <class V> void Fields(V& v) { v("algo", algo); v("value", value, kOmitEmpty); }
//   };
//
// ToJson(record) and FromJson<Record>(json) are driven by that list. Encoding writes members in the
// listed order and leaves out an omit-when-empty member that holds false, zero, an empty text, list
// or map, or no value. Decoding fills what is present (a JSON null leaves a plain member alone and
// empties an optional one), reports the first type mismatch as a ValidationError with the dotted
// path of the member ("options.checksum.algo", "tags[2]", "headers[\"x\"]"), and in strict mode
// refuses members the record does not list. Types with their own form specialize JsonTraits<T>.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/boxed.h"
#include "core/sparse.h"
#include "core/enum_names.h"
#include "core/errors.h"
#include "core/json_fwd.h"
#include "core/json_members.h"
#include "core/json_tokenizer.h"
#include "core/list.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace dovrik::core {

// Text of a JSON document; never throws. Invalid UTF-8 in texts is replaced by U+FFFD. indent < 0
// writes the compact form.
std::string DumpJson(const Json& value, int indent = -1);
// Parses one JSON document that must fill the whole text (but for white space), in time linear in
// the text (JsonTreeBuilder of core/json_builder.h).
Result<Json> ParseJson(std::string_view text);
// The JSON library's message without its "[json.exception.<name>] " prefix: "parse error at line
// 1, column 2: ...".
std::string JsonLibraryMessage(std::string_view what);
// A short name of a JSON value's type for messages ("string", "number", "object", ...).
std::string_view JsonTypeName(const Json& value);

// Specialize with Encode(const T&) and Decode(const Json&, T&, path, options) returning
// Result<void>, and optionally
// Append(std::string&, const T&) writing the text of Encode's value.
template <class T>
struct JsonTraits;

// The path of a member below parent.
std::string JoinPath(std::string_view parent, std::string_view member);

// Decodes j into a T that starts from its default value; the path of a top-level failure is
// empty.
template <class T>
Result<T> FromJson(const Json& j, const DecodeOptions& options) {
  T out{};
  if (auto r = DecodeValue(j, out, std::string(), options); !r) return Fail(std::move(r).error());
  return out;
}

namespace json_internal {

Error TypeError(const std::string& path, std::string_view want, const Json& got);
// The field a failure is reported under: the whole body when the value is the document itself.
inline std::string FieldOf(const std::string& path) { return path.empty() ? "body" : path; }

class Encoder {
 public:
  template <class T>
  void operator()(const char* name, const T& value, FieldOptions options = {}) {
    if (options.omit_empty && IsEmptyValue(value)) return;
    out[name] = ToJson(value);
  }
  Json out = Json::object();
};

class Decoder {
 public:
  Decoder(const Json& in, const std::string& path, const DecodeOptions& options)
      : in_(in), path_(path), options_(options) {}

  template <class T>
  void operator()(const char* name, T& value, FieldOptions = {}) {
    if (options_.strict) known_.insert(name);
    if (err_) return;
    auto it = Find(name);
    if (it == in_.end()) return;
    if (auto r = DecodeValue(*it, value, JoinPath(path_, name), options_); !r) err_ = r.error();
  }

  Result<void> Finish() const;

 private:
  // An object is mostly written in the order of its fields: the member after the last one found
  // is tried first, so decoding a record costs a search per field only when it was written
  // otherwise.
  Json::const_iterator Find(const char* name) {
    if (next_ != in_.end() && next_.key() == name) return next_++;
    auto it = in_.find(name);
    if (it != in_.end()) next_ = std::next(it);
    return it;
  }

  const Json& in_;
  Json::const_iterator next_ = in_.begin();
  const std::string& path_;
  const DecodeOptions& options_;
  std::set<std::string_view> known_;
  Error err_;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<Boxed<T>> : std::true_type {};
template <class T>
struct IsSparse : std::false_type {};
template <class T>
struct IsSparse<Sparse<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

Result<void> IntegerKey(const std::string& path, const std::string& key, int64_t& out);

}  // namespace json_internal

template <class T>
Json ToJson(const T& v) {
  if constexpr (json_internal::IsSparse<T>::value) {
    return ToJson(v.value());
  } else if constexpr (requires { JsonTraits<T>::Encode(v); }) {
    return JsonTraits<T>::Encode(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Json(std::string(std::string_view(v)));
  } else if constexpr (NamedEnum<T>) {
    return Json(std::string(ToString(v)));
  } else if constexpr (std::is_same_v<T, Time>) {
    return Json(FormatRFC3339(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Json(Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (json_internal::IsOptional<T>::value ||
                       json_internal::IsSharedPtr<T>::value) {
    return v ? ToJson(*v) : Json(nullptr);
  } else if constexpr (json_internal::IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(ToJson(item));
    return out;
  } else if constexpr (json_internal::IsMap<T>::value) {
    // Members sorted by their text, as every Go-era peer writes maps.
    std::map<std::string, const typename T::mapped_type*> sorted;
    for (const auto& [k, item] : v) sorted.emplace(json_internal::KeyText(k), &item);
    Json out = Json::object();
    for (const auto& [k, item] : sorted) out[k] = ToJson(*item);
    return out;
  } else {
    json_internal::Encoder enc;
    // Fields() only reads through an encoder.
    const_cast<T&>(v).Fields(enc);
    return std::move(enc.out);
  }
}

namespace json_internal {

// The pieces of AppendJsonText, each the bytes DumpJson writes for the value.
void AppendQuoted(std::string& out, std::string_view text);
void AppendNumber(std::string& out, double v);
void AppendNumber(std::string& out, int64_t v);
void AppendNumber(std::string& out, uint64_t v);
void AppendTime(std::string& out, Time t);
void AppendDumped(std::string& out, const Json& v);

class TextEncoder {
 public:
  explicit TextEncoder(std::string& out) : out_(out) {}
  template <class T>
  void operator()(const char* name, const T& value, FieldOptions options = {}) {
    if (options.omit_empty && IsEmptyValue(value)) return;
    out_ += first_ ? '{' : ',';
    first_ = false;
    out_ += '"';
    out_ += name;  // member names are plain ASCII words
    out_ += "\":";
    AppendJsonText(out_, value);
  }
  void Finish() { out_ += first_ ? "{}" : "}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace json_internal

// Appends the text DumpJson(ToJson(v)) gives, byte for byte, without building the value: a list
// of large records costs a fraction of the time and memory.
template <class T>
void AppendJsonText(std::string& out, const T& v) {
  using namespace json_internal;
  if constexpr (IsSparse<T>::value) {
    AppendJsonText(out, v.value());
  } else if constexpr (requires { JsonTraits<T>::Append(out, v); }) {
    JsonTraits<T>::Append(out, v);
  } else if constexpr (requires { JsonTraits<T>::Encode(v); }) {
    AppendDumped(out, JsonTraits<T>::Encode(v));
  } else if constexpr (std::is_same_v<T, Json>) {
    AppendDumped(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendNumber(out, static_cast<double>(v));
  } else if constexpr (std::is_arithmetic_v<T> && std::is_signed_v<T>) {
    AppendNumber(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    AppendNumber(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendQuoted(out, std::string_view(v));
  } else if constexpr (NamedEnum<T>) {
    AppendQuoted(out, ToString(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendTime(out, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    AppendQuoted(out,
                 Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (v) {
      AppendJsonText(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      AppendJsonText(out, item);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    auto member = [&](bool first, const std::string& key, const auto& item) {
      out += first ? '{' : ',';
      AppendQuoted(out, key);
      out += ':';
      AppendJsonText(out, item);
    };
    if (v.empty()) {
      out += "{}";
    } else if constexpr (std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) {
      // Already in the order of their text.
      bool first = true;
      for (const auto& [k, item] : v) {
        member(first, k, item);
        first = false;
      }
      out += '}';
    } else {
      std::map<std::string, const typename T::mapped_type*> sorted;
      for (const auto& [k, item] : v) sorted.emplace(KeyText(k), &item);
      bool first = true;
      for (const auto& [k, item] : sorted) {
        member(first, k, *item);
        first = false;
      }
      out += '}';
    }
  } else {
    TextEncoder enc(out);
    // Fields() only reads through an encoder.
    const_cast<T&>(v).Fields(enc);
    enc.Finish();
  }
}

// AppendJsonText into a new text.
template <class T>
std::string JsonText(const T& v) {
  std::string out;
  AppendJsonText(out, v);
  return out;
}

template <class T>
Result<void> DecodeValue(const Json& j, T& out, const std::string& path,
                         const DecodeOptions& options) {
  using json_internal::TypeError;
  if constexpr (json_internal::IsSparse<T>::value) {
    if (j.is_null()) return {};  // null leaves a plain member as it was
    std::remove_cvref_t<decltype(out.value())> value{};
    if (auto r = DecodeValue(j, value, path, options); !r) return r;
    out = std::move(value);
    return {};
  } else if constexpr (requires { JsonTraits<T>::Decode(j, out, path, options); }) {
    return JsonTraits<T>::Decode(j, out, path, options);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return {};
  } else if constexpr (json_internal::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    std::remove_cvref_t<decltype(*out)> value{};
    if (auto r = DecodeValue(j, value, path, options); !r) return r;
    out = std::move(value);
    return {};
  } else if constexpr (json_internal::IsSharedPtr<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    // A pointer to a const record is filled before it becomes const.
    auto value = std::make_shared<std::remove_const_t<typename T::element_type>>();
    if (auto r = DecodeValue(j, *value, path, options); !r) return r;
    out = std::move(value);
    return {};
  } else if (j.is_null()) {
    return {};  // null leaves a plain member as it was
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Fail(TypeError(path, "boolean", j));
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) return Fail(TypeError(path, "integer", j));
    if constexpr (std::is_unsigned_v<T>) {
      if (j.is_number_unsigned() && j.get<uint64_t>() <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(j.get<uint64_t>());
        return {};
      }
    } else {
      bool fits = j.is_number_unsigned()
                      ? j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())
                      : j.get<int64_t>() >= std::numeric_limits<T>::min() &&
                            j.get<int64_t>() <= std::numeric_limits<T>::max();
      if (fits) {
        out = static_cast<T>(j.is_number_unsigned() ? static_cast<int64_t>(j.get<uint64_t>())
                                                    : j.get<int64_t>());
        return {};
      }
    }
    return Fail(InvalidError(json_internal::FieldOf(path), "number {} out of range", DumpJson(j)));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return Fail(TypeError(path, "number", j));
    out = j.get<T>();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Fail(TypeError(path, "string", j));
    out = j.get<std::string>();
    return {};
  } else if constexpr (NamedEnum<T>) {
    if (!j.is_string()) return Fail(TypeError(path, "string", j));
    const auto& text = j.get_ref<const std::string&>();
    auto value = ParseEnum<T>(text);
    if (!value)
      return Fail(InvalidError(json_internal::FieldOf(path), "unknown value {}", Quote(text)));
    out = *value;
    return {};
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!j.is_string()) return Fail(TypeError(path, "time text", j));
    auto t = ParseRFC3339(j.get_ref<const std::string&>());
    if (!t) return Fail(InvalidError(json_internal::FieldOf(path), "{}", t.error().Message()));
    out = *t;
    return {};
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!j.is_string()) return Fail(TypeError(path, "base64 string", j));
    auto bytes = Base64Decode(j.get_ref<const std::string&>());
    if (!bytes)
      return Fail(InvalidError(json_internal::FieldOf(path), "{}", bytes.error().Message()));
    out.assign(bytes->begin(), bytes->end());
    return {};
  } else if constexpr (json_internal::IsVector<T>::value) {
    if (!j.is_array()) return Fail(TypeError(path, "array", j));
    T items;
    items.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type item{};
      if (auto r = DecodeValue(j[i], item, fmt::format("{}[{}]", path, i), options); !r) return r;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (json_internal::IsMap<T>::value) {
    if (!j.is_object()) return Fail(TypeError(path, "object", j));
    T items;
    for (const auto& [key, value] : j.items()) {
      std::string item_path = fmt::format("{}[{}]", path, Quote(key));
      typename T::mapped_type item{};
      if (auto r = DecodeValue(value, item, item_path, options); !r) return r;
      if constexpr (std::is_integral_v<typename T::key_type>) {
        int64_t k = 0;
        if (auto r = json_internal::IntegerKey(item_path, key, k); !r) return r;
        items[static_cast<typename T::key_type>(k)] = std::move(item);
      } else if constexpr (NamedEnum<typename T::key_type>) {
        auto k = ParseEnum<typename T::key_type>(key);
        if (!k) return Fail(InvalidError(item_path, "unknown key {}", Quote(key)));
        items[*k] = std::move(item);
      } else {
        items[key] = std::move(item);
      }
    }
    out = std::move(items);
    return {};
  } else {
    if (!j.is_object()) return Fail(TypeError(path, "object", j));
    json_internal::Decoder dec(j, path, options);
    out.Fields(dec);
    return dec.Finish();
  }
}

namespace json_internal {

// FromJsonText reads through core's tokenizer. Every reader below returns false on anything it
// does not take exactly as the library's parser would; the caller then decodes the slow way.
template <class T>
bool ReadText(JsonTokenizer& r, JsonToken first, T& out);

// Decodes a value of the library's own form (JSON, JsonTraits types) from its text.
template <class T>
bool ReadThroughTree(JsonTokenizer& r, JsonToken first, T& out) {
  size_t from = r.offset();
  if (!r.Skip(first)) return false;
  auto j = ParseJson(r.Since(from));
  if (!j) return false;
  return DecodeValue(*j, out, std::string(), DecodeOptions{}).has_value();
}

template <class T>
bool ReadInteger(JsonTokenizer& r, JsonToken first, T& out) {
  JsonNumber n;
  if (first != JsonToken::kNumber || !ReadJsonNumber(r.raw(), n)) return false;
  if (n.kind == JsonNumber::kUnsigned) {
    if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(n.u);
    return true;
  }
  if (n.kind != JsonNumber::kSigned || std::is_unsigned_v<T>) return false;
  if (n.i < static_cast<int64_t>(std::numeric_limits<T>::min())) return false;
  out = static_cast<T>(n.i);
  return true;
}

// The names of a record's members in their listed order, once per type.
class NameList {
 public:
  void operator()(const char* name, const auto&, FieldOptions = {}) { names.push_back(name); }
  std::vector<std::string_view> names;
};

template <class T>
const std::vector<std::string_view>& MemberNames() {
  static const std::vector<std::string_view> names = [] {
    T sample{};
    NameList list;
    sample.Fields(list);
    // Names listed twice are decoded twice by the tree's decoder: leave such records to it.
    auto sorted = list.names;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) list.names.clear();
    return list.names;
  }();
  return names;
}

// Decodes the value of member number `want` of a record.
class MemberReader {
 public:
  MemberReader(JsonTokenizer& r, size_t want) : r_(r), want_(want) {}
  template <class T>
  void operator()(const char*, T& value, FieldOptions = {}) {
    if (at_++ == want_) ok_ = ReadText(r_, r_.Next(), value);
  }
  bool ok() const { return ok_; }

 private:
  JsonTokenizer& r_;
  size_t want_;
  size_t at_ = 0;
  bool ok_ = false;
};

template <class T>
bool ReadRecord(JsonTokenizer& r, JsonToken first, T& out) {
  const auto& names = MemberNames<T>();
  if (names.empty() || first != JsonToken::kBeginObject) return false;
  uint64_t seen_first = 0;  // the first 64 members, then the others
  std::vector<bool> seen_more(names.size() > 64 ? names.size() - 64 : 0);
  auto seen = [&](size_t k) {
    if (k < 64) {
      bool was = (seen_first >> k) & 1;
      seen_first |= uint64_t{1} << k;
      return was;
    }
    bool was = seen_more[k - 64];
    seen_more[k - 64] = true;
    return was;
  };
  size_t next = 0;  // members are usually in their listed order
  for (JsonToken t = r.Next(); t != JsonToken::kEndObject; t = r.Next()) {
    if (t != JsonToken::kKey) return false;
    std::string_view name = r.text();
    size_t k =
        next < names.size() && names[next] == name
            ? next
            : static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    if (k == names.size()) {
      if (!r.Skip(r.Next())) return false;  // not a member: ignored
      continue;
    }
    // A member given twice: the tree keeps the last one in the first one's place.
    if (seen(k)) return false;
    next = k + 1;
    MemberReader member(r, k);
    out.Fields(member);
    if (!member.ok()) return false;
  }
  return true;
}

template <class T>
bool ReadText(JsonTokenizer& r, JsonToken first, T& out) {
  if constexpr (IsSparse<T>::value) {
    if (first == JsonToken::kNull) return true;  // null leaves a plain member as it was
    std::remove_cvref_t<decltype(out.value())> value{};
    if (!ReadText(r, first, value)) return false;
    out = std::move(value);
    return true;
  } else if constexpr (requires(const Json& j, const std::string& p, const DecodeOptions& o) {
                  JsonTraits<T>::Decode(j, out, p, o);
                } ||
                std::is_same_v<T, Json>) {
    return ReadThroughTree(r, first, out);
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (first == JsonToken::kNull) {
      out.reset();
      return true;
    }
    if constexpr (IsOptional<T>::value) {
      std::remove_cvref_t<decltype(*out)> value{};
      if (!ReadText(r, first, value)) return false;
      out = std::move(value);
    } else {
      auto value = std::make_shared<std::remove_const_t<typename T::element_type>>();
      if (!ReadText(r, first, *value)) return false;
      out = std::move(value);
    }
    return true;
  } else {
    if (first == JsonToken::kNull) return true;  // null leaves a plain member as it was
    if constexpr (std::is_same_v<T, bool>) {
      if (first != JsonToken::kTrue && first != JsonToken::kFalse) return false;
      out = first == JsonToken::kTrue;
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      return ReadInteger(r, first, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      JsonNumber n;
      if (first != JsonToken::kNumber || !ReadJsonNumber(r.raw(), n)) return false;
      out = n.kind == JsonNumber::kFloat      ? static_cast<T>(n.d)
            : n.kind == JsonNumber::kUnsigned ? static_cast<T>(n.u)
                                              : static_cast<T>(n.i);
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (first != JsonToken::kString) return false;
      out.assign(r.text());
      return true;
    } else if constexpr (NamedEnum<T> || std::is_same_v<T, Time> || std::is_same_v<T, Bytes>) {
      if (first != JsonToken::kString) return false;
      std::string_view text = r.text();
      if constexpr (NamedEnum<T>) {
        auto value = ParseEnum<T>(text);
        if (!value) return false;
        out = *value;
      } else if constexpr (std::is_same_v<T, Time>) {
        auto t = ParseRFC3339(text);
        if (!t) return false;
        out = *t;
      } else {
        auto bytes = Base64Decode(text);
        if (!bytes) return false;
        out.assign(bytes->begin(), bytes->end());
      }
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (first != JsonToken::kBeginArray) return false;
      T items;
      for (JsonToken t = r.Next(); t != JsonToken::kEndArray; t = r.Next()) {
        typename T::value_type item{};
        if (!ReadText(r, t, item)) return false;
        items.push_back(std::move(item));
      }
      out = std::move(items);
      return true;
    } else if constexpr (IsMap<T>::value) {
      if (first != JsonToken::kBeginObject) return false;
      T items;
      std::string key;
      for (JsonToken t = r.Next(); t != JsonToken::kEndObject; t = r.Next()) {
        if (t != JsonToken::kKey) return false;
        key.assign(r.text());
        typename T::mapped_type item{};
        if (!ReadText(r, r.Next(), item)) return false;
        if constexpr (std::is_integral_v<typename T::key_type>) {
          int64_t k = 0;
          if (!IntegerKey(std::string(), key, k)) return false;
          items[static_cast<typename T::key_type>(k)] = std::move(item);
        } else if constexpr (NamedEnum<typename T::key_type>) {
          auto k = ParseEnum<typename T::key_type>(key);
          if (!k) return false;
          items[*k] = std::move(item);
        } else {
          items[key] = std::move(item);
        }
      }
      out = std::move(items);
      return true;
    } else {
      return ReadRecord(r, first, out);
    }
  }
}

}  // namespace json_internal

// FromJson(ParseJson(text)) in one pass over the text, without the tree: the same value, or the
// same error (a text the single pass does not take is decoded the slow way).
template <class T>
Result<T> FromJsonText(std::string_view text, const DecodeOptions& options = {}) {
  if (!options.strict) {
    T out{};
    JsonTokenizer r(text);
    if (json_internal::ReadText(r, r.Next(), out) && r.Next() == JsonToken::kEnd) return out;
  }
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  return FromJson<T>(*j, options);
}

// A list that may be absent: absent is null, present is an array (even when empty).
template <class T>
struct JsonTraits<List<T>> {
  static Json Encode(const List<T>& v) {
    if (v.absent()) return Json(nullptr);
    return ToJson(v.vec());
  }
  static void Append(std::string& out, const List<T>& v) {
    if (v.absent()) {
      out += "null";
    } else {
      AppendJsonText(out, v.vec());
    }
  }
  static Result<void> Decode(const Json& j, List<T>& out, const std::string& path,
                             const DecodeOptions& options) {
    if (j.is_null()) {
      out = List<T>();
      return {};
    }
    std::vector<T> items;
    if (auto r = DecodeValue(j, items, path, options); !r) return r;
    out = List<T>(std::move(items));
    return {};
  }
};

// Raw values through this library lose the literal form of their numbers; the settings tree
// (core/json_tree.h) keeps it.
template <>
struct JsonTraits<RawJson> {
  static Json Encode(const RawJson& v) {
    auto out = ParseJson(v.text);
    return out ? std::move(*out) : Json(nullptr);
  }
  static Result<void> Decode(const Json& j, RawJson& out, const std::string&,
                             const DecodeOptions&) {
    out.text = DumpJson(j);
    return {};
  }
};

}  // namespace dovrik::core
