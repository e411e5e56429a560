// A JSON document as a tree that keeps every number as the literal text it was read with, so that
// integers of any size and decimals such as 1.50 pass through unchanged. The settings use it to
// merge patches, lay a file over the defaults and reset members. Objects are sorted by member name
// (byte order) and written in that order, compactly. A tree is a plain value: copying one shares
// nothing; it is not safe to change from two threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::config {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a number's literal, or a string's decoded UTF-8
  Array array;
  Object object;

  static JsonValue Null() { return {}; }
  static JsonValue Bool(bool b) { return JsonValue{.kind = Kind::kBool, .boolean = b}; }
  static JsonValue Number(std::string literal) {
    return JsonValue{.kind = Kind::kNumber, .text = std::move(literal)};
  }
  static JsonValue String(std::string s) {
    return JsonValue{.kind = Kind::kString, .text = std::move(s)};
  }
  static JsonValue MakeArray() { return JsonValue{.kind = Kind::kArray}; }
  static JsonValue MakeObject() { return JsonValue{.kind = Kind::kObject}; }

  bool is_null() const { return kind == Kind::kNull; }
  bool is_object() const { return kind == Kind::kObject; }
  // The member name, or null when this is no object or has no such member.
  const JsonValue* Find(std::string_view name) const;
  JsonValue* Find(std::string_view name);

  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

// The kinds of failure of ParseJsonTree, for callers that word failures themselves.
enum class JsonTreeFault {
  kSyntax,        // detail: the parser's description, such as "invalid character 'x' ..."
  kEndOfInput,    // the text ends inside a value (or holds none); detail: the parser's words
  kTooDeep,       // a value nested deeper than max_depth
  kDuplicate,     // a member name repeated within one object; detail: the name
  kTrailingData,  // something but white space after the value
};

struct JsonTreeOptions {
  // A value nested deeper than this is refused, whatever its kind (the root is at depth 0, a
  // container's members one deeper than it). Also bounds the parser's stack.
  int max_depth = 1000;
  // Refuse a name repeated within one object (the same name in two objects is fine); when false
  // the later member wins.
  bool refuse_duplicates = false;
  // The error for a failure, given its kind and detail; null words it as ParseJsonTree says.
  std::function<core::Error(JsonTreeFault fault, std::string_view detail)> word;
};

// The one JSON value of text (RFC 8259; white space around it allowed). Fails on malformed input
// with the parser's explanation, on empty or cut input with "unexpected end of JSON input", with
// "unexpected data after the JSON value" when anything but white space follows, "exceeded max
// depth" past options.max_depth and "duplicate member <quoted name>". Bytes that are not UTF-8
// inside strings become U+FFFD, and so does a \u escape of half a surrogate pair without its other
// half.
core::Result<JsonValue> ParseJsonTree(std::string_view text, const JsonTreeOptions& options = {});

// "null", "bool", "number", "string", "array" or "object", for messages.
std::string_view KindName(const JsonValue& value);

// The integer a number literal holds, when it is written without fraction or exponent and fits.
bool IntegerLiteral(std::string_view text, int64_t& out);

// Compact text: members in ascending byte order, numbers as their literal, "<", ">", "&", U+2028
// and U+2029 escaped as \u003c, \u003e, \u0026, \u2028 and \u2029.
std::string DumpJsonTree(const JsonValue& value);

// The JSON literal of a double as the settings write it: the shortest text that reads back the same
// value, without exponent from 1e-6 up to 1e21. Fails for NaN and infinities.
core::Result<std::string> FormatJsonNumber(double d);

}  // namespace dovrik::config
