// The value type of the test HTTP server's routes: a JSON value written with braces as with
// nlohmann::json ({{"path", "/x"}, {"generate", {{"seed", 7}, {"size", 1000}}}}, a list of
// two-element lists whose first is a string makes an object, any other list an array), without
// the JSON library's header. Test files build dozens of routes each; with nlohmann::json every
// one of them instantiated the library's construction templates in the test file's compile.
//
// An nlohmann::json converts too (in files that include the library), so routes may still be
// assembled from library values.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrik::testsupport {

class RouteValue {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kArray, kObject };

  RouteValue() = default;
  RouteValue(std::nullptr_t) {}
  RouteValue(bool b) : kind_(Kind::kBool), int_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) RouteValue(I i)
      : kind_(Kind::kInt), int_(static_cast<int64_t>(i)) {}
  template <std::floating_point F>
  RouteValue(F f) : kind_(Kind::kDouble), double_(static_cast<double>(f)) {}
  RouteValue(const char* s) : kind_(Kind::kString), text_(s) {}
  RouteValue(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}
  RouteValue(std::string_view s) : kind_(Kind::kString), text_(s) {}
  RouteValue(std::initializer_list<RouteValue> items);
  template <class T>
  RouteValue(const std::vector<T>& items) : kind_(Kind::kArray) {
    for (const auto& item : items) values_.emplace_back(item);
  }
  // An nlohmann::json (or ordered_json), copied member by member.
  template <class J>
  requires requires(const J& j) {
    typename J::object_t;
    j.is_discarded();
  }
  RouteValue(const J& json) {
    if (json.is_boolean()) {
      *this = RouteValue(json.template get<bool>());
    } else if (json.is_number_float()) {
      *this = RouteValue(json.template get<double>());
    } else if (json.is_number()) {
      *this = RouteValue(json.template get<int64_t>());
    } else if (json.is_string()) {
      *this = RouteValue(json.template get<std::string>());
    } else if (json.is_array()) {
      kind_ = Kind::kArray;
      for (const auto& item : json) values_.emplace_back(item);
    } else if (json.is_object()) {
      kind_ = Kind::kObject;
      for (const auto& [key, value] : json.items()) (*this)[key] = RouteValue(value);
    }
  }

  static RouteValue Object();
  static RouteValue Array(std::initializer_list<RouteValue> items = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_string() const { return kind_ == Kind::kString; }

  // The member named key of an object, added as null when missing; a null value becomes an empty
  // object first (as with nlohmann::json).
  RouteValue& operator[](std::string_view key);
  // The member named key, or nullptr.
  const RouteValue* Find(std::string_view key) const;
  bool contains(std::string_view key) const { return Find(key) != nullptr; }
  // Sets every member of fields (an object) on this object, replacing members of the same name.
  void update(const RouteValue& fields);
  // Appends to an array (a null value becomes an empty one first).
  void push_back(RouteValue item);
  size_t size() const;
  bool empty() const { return size() == 0; }

  // Read access for the server's encoder.
  bool boolean() const { return int_ != 0; }
  int64_t integer() const { return int_; }
  double number() const { return double_; }
  // A string's bytes.
  const std::string& text() const { return text_; }
  // An array's elements, or an object's values (in the order of keys()).
  const std::vector<RouteValue>& values() const { return values_; }
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double double_ = 0;
  std::string text_;
  std::vector<std::string> keys_;
  std::vector<RouteValue> values_;
};

}  // namespace dovrik::testsupport
