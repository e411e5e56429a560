// JSON as plugins and their manifests write it, read in one SAX pass: object members stay in input
// order with their repeats, so a record can apply them one by one (names matched exactly, else
// without regard to ASCII case, a later member winning), strictly for manifests and leniently for
// what a plugin sends. Raw members (ids, params, results, resume state) keep their value and give
// its compact text. Pure functions and values, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::plugin {

struct JsonNode {
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t uinteger = 0;
  std::string text;  // a string's value; a float's literal
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
};

// Why ReadJson refused: a value followed by more than white space is kTrailing.
enum class JsonFault { kNone, kSyntax, kTrailing };

struct JsonReadError {
  JsonFault fault = JsonFault::kNone;
  std::string message;
};

// Reads one JSON value that must fill text but for white space. Nesting beyond 256 levels is a
// syntax error (so no outside document recurses deeply).
std::optional<JsonNode> ReadJson(std::string_view text, JsonReadError* error = nullptr);

// The compact JSON text of node (members in order, repeats kept).
std::string DumpJson(const JsonNode& node);
void AppendJson(std::string& out, const JsonNode& node);
// A JSON string literal of text (invalid UTF-8 replaced by U+FFFD).
std::string QuoteJson(std::string_view text);

// The name of the node's JSON type for messages: "null", "boolean", "number", "string", ...
std::string_view TypeName(const JsonNode& node);

// A raw JSON member: absent, or a value kept as read.
struct RawJson {
  std::optional<JsonNode> node;
  bool Empty() const { return !node.has_value(); }
  bool IsNull() const { return node && node->type == JsonNode::Type::kNull; }
  std::string Text() const { return node ? DumpJson(*node) : std::string(); }
};

// Decoding a record from an object node. A record lists its members once:
//   template <class V> void Fields(V& v) { v("taskId", task_id); v("total", total); }
// with members of the types Assign supports (text, bool, integers, lists of text, RawJson, an
// optional of those, or a record with Fields of its own). null leaves a member as it is. strict
// refuses members the record does not list. Errors: "unknown member \"x\"", "member \"x\": expected
// a string, got number".
struct DecodeMode {
  bool strict = false;
};

core::Result<void> Assign(const JsonNode& node, std::string& out, DecodeMode mode);
core::Result<void> Assign(const JsonNode& node, bool& out, DecodeMode mode);
core::Result<void> Assign(const JsonNode& node, int64_t& out, DecodeMode mode);
core::Result<void> Assign(const JsonNode& node, int& out, DecodeMode mode);
core::Result<void> Assign(const JsonNode& node, std::vector<std::string>& out, DecodeMode mode);
core::Result<void> Assign(const JsonNode& node, RawJson& out, DecodeMode mode);

template <class T>
core::Result<void> Assign(const JsonNode& node, std::optional<T>& out, DecodeMode mode) {
  if (node.type == JsonNode::Type::kNull) return {};
  T value{};
  if (auto r = Assign(node, value, mode); !r) return core::Fail(r.error());
  out = std::move(value);
  return {};
}

namespace json_node_internal {
bool EqualFold(std::string_view a, std::string_view b);
core::Error MemberError(std::string_view name, const core::Error& cause);
core::Error UnknownMemberError(std::string_view name);
core::Error NotAnObjectError(const JsonNode& node);

// Finds the field named key (exact when exact, else case-insensitive) and assigns value to it.
struct Applier {
  std::string_view key;
  const JsonNode* value;
  DecodeMode mode;
  bool exact;
  bool found = false;
  core::Error err;
  template <class T>
  void operator()(std::string_view name, T& field) {
    if (found) return;
    if (exact ? name != key : !EqualFold(name, key)) return;
    found = true;
    if (auto r = Assign(*value, field, mode); !r) err = MemberError(name, r.error());
  }
  // Records shared with the rest of the program also name how they are written.
  template <class T>
  void operator()(std::string_view name, T& field, core::FieldOptions) {
    (*this)(name, field);
  }
};
}  // namespace json_node_internal

template <class T>
requires requires(T& t, json_node_internal::Applier& a) { t.Fields(a); }
core::Result<void> Assign(const JsonNode& node, T& out, DecodeMode mode) {
  if (node.type == JsonNode::Type::kNull) return {};
  if (node.type != JsonNode::Type::kObject)
    return core::Fail(json_node_internal::NotAnObjectError(node));
  for (const auto& [key, value] : node.members) {
    json_node_internal::Applier exact{.key = key, .value = &value, .mode = mode, .exact = true};
    out.Fields(exact);
    if (exact.err) return core::Fail(exact.err);
    if (exact.found) continue;
    json_node_internal::Applier folded{.key = key, .value = &value, .mode = mode, .exact = false};
    out.Fields(folded);
    if (folded.err) return core::Fail(folded.err);
    if (!folded.found && mode.strict)
      return core::Fail(json_node_internal::UnknownMemberError(key));
  }
  return {};
}

// Decodes a fresh T from node.
template <class T>
core::Result<T> Decode(const JsonNode& node, DecodeMode mode = {}) {
  T out{};
  if (auto r = Assign(node, out, mode); !r) return core::Fail(std::move(r.error()));
  return out;
}

}  // namespace dovrik::plugin
