/*
 * Builds, edits and reads the JSON-like value that test routes are written in. An object lives in
 * two parallel vectors, where keys_[i] names values_[i]; an array uses values_ alone. Lookups scan
 * keys_ from the front, so members keep the order in which they were added.
 */
#include "support/route_value.h"

#include <stdexcept>

namespace dovrik::testsupport {

// Inner braces are built first by this same constructor: in {{"a", 1}}, {"a", 1} is already a
// two-element array when the outer list sees it and becomes an object.
RouteValue::RouteValue(std::initializer_list<RouteValue> items) {
  bool pairs = true;
  for (const auto& item : items) {
    if (!item.is_array() || item.values_.size() != 2 || !item.values_[0].is_string()) {
      pairs = false;
      break;
    }
  }
  // An empty list passes the loop with pairs still true; the size check makes it an array.
  if (pairs && items.size() > 0) {
    kind_ = Kind::kObject;
    for (const auto& item : items) {
      // The first of repeated names stays, as nlohmann::json keeps it.
      if (!contains(item.values_[0].text_)) {
        keys_.push_back(item.values_[0].text_);
        values_.push_back(item.values_[1]);
      }
    }
    return;
  }
  kind_ = Kind::kArray;
  values_.assign(items.begin(), items.end());
}

RouteValue RouteValue::Object() {
  RouteValue v;
  v.kind_ = Kind::kObject;
  return v;
}

RouteValue RouteValue::Array(std::initializer_list<RouteValue> items) {
  RouteValue v;
  v.kind_ = Kind::kArray;
  v.values_.assign(items.begin(), items.end());
  return v;
}

// The reference points into values_, so adding another member can invalidate it.
RouteValue& RouteValue::operator[](std::string_view key) {
  if (kind_ == Kind::kNull) kind_ = Kind::kObject;
  if (kind_ != Kind::kObject) throw std::logic_error("route value: a member of a non-object");
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return values_[i];
  }
  keys_.emplace_back(key);
  return values_.emplace_back();
}

const RouteValue* RouteValue::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return &values_[i];
  }
  return nullptr;
}

void RouteValue::update(const RouteValue& fields) {
  if (fields.kind_ != Kind::kObject)
    throw std::logic_error("route value: update with a non-object");
  for (size_t i = 0; i < fields.keys_.size(); ++i) (*this)[fields.keys_[i]] = fields.values_[i];
}

void RouteValue::push_back(RouteValue item) {
  if (kind_ == Kind::kNull) kind_ = Kind::kArray;
  if (kind_ != Kind::kArray) throw std::logic_error("route value: push_back on a non-array");
  values_.push_back(std::move(item));
}

size_t RouteValue::size() const {
  switch (kind_) {
    case Kind::kNull:
      return 0;
    case Kind::kArray:
    case Kind::kObject:
      return values_.size();
    default:
      // A scalar counts as one element, even an empty string.
      return 1;
  }
}

}  // namespace dovrik::testsupport
