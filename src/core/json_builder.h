// The one way this project turns JSON text into a tree: a SAX handler for Json::sax_parse whose
// time is linear in the text. Json keeps the order of an object's members in a list, and its own
// parser searches that list for every member it adds, so an object of n members costs n²/2
// comparisons (160,000 members: tens of seconds). This builder appends each member, and finds a
// repeated name through an index built once an object grows past a few members; a repeated name
// keeps its first place and its last value, as Json's own parser does. Nesting deeper than
// max_depth is refused.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace dovrik::core {

class JsonTreeBuilder {
 public:
  explicit JsonTreeBuilder(Json& out, int max_depth = INT_MAX) : root_(out), max_depth_(max_depth) {}

  // Why the text was refused: the parser's complaint from "parse error" on, or the depth.
  const std::string& message() const { return message_; }

  bool null() { return Put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return Put(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return Put(Json(v)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    return Put(Json(v)) != nullptr;
  }
  bool string(Json::string_t& v) { return Put(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t&) {
    message_ = "binary values are not JSON";
    return false;
  }
  bool key(Json::string_t& v) {
    key_ = std::move(v);
    return true;
  }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    message_ = JsonLibraryMessage(e.what());
    return false;
  }

 private:
  struct Container {
    Json* value;
    // Member name to position, once the object holds more than a few members.
    std::unordered_map<std::string, size_t> index;
  };

  Json* Put(Json value);
  bool Open(Json empty);
  bool Close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  const int max_depth_;
  std::vector<Container> stack_;
  std::string key_;
  std::string message_;
};

}  // namespace dovrik::core
