/*
 * Turns JSON text into a tree of JsonNode values, writes such a tree back as compact text, and
 * copies nodes into typed C++ fields. ReadJson runs the nlohmann SAX parser over a TreeBuilder,
 * which holds the half-built tree and a stack of the containers still open. AppendJson walks a
 * finished tree recursively, and DumpJson wraps it for callers that want a new string. The Assign
 * overloads are the leaves of the record decoding templated in the header: they check the node's
 * type and report a mismatch through ExpectedError.
 */
#include "plugin/json_node.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/json_string.h"
#include "core/text.h"

namespace dovrik::plugin {
namespace {

// Also bounds the recursion of AppendJson and of the node destructors for a tree that ReadJson
// built.
constexpr int kMaxDepth = 256;

// Builds JsonNode trees from the library's SAX events; objects keep every member in input order,
// which the library's own trees cannot (they fold a repeated name into its first place).
class TreeBuilder {
 public:
  using Json = nlohmann::json;

  bool complete() const { return complete_; }
  const std::string& message() const { return message_; }
  JsonNode& root() { return root_; }

  bool null() { return Put(JsonNode{}); }
  bool boolean(bool v) { return Put(JsonNode{.type = JsonNode::Type::kBool, .boolean = v}); }
  bool number_integer(Json::number_integer_t v) {
    return Put(JsonNode{.type = JsonNode::Type::kInt, .integer = v});
  }
  // The parser sends literals without a minus sign here. Values up to INT64_MAX become kInt, so
  // the integer Assign overloads need test one type only: 5 is kInt, while 9223372036854775808 is
  // kUint.
  bool number_unsigned(Json::number_unsigned_t v) {
    if (v <= static_cast<uint64_t>(INT64_MAX)) {
      return Put(JsonNode{.type = JsonNode::Type::kInt, .integer = static_cast<int64_t>(v)});
    }
    return Put(JsonNode{.type = JsonNode::Type::kUint, .uinteger = v});
  }
  // Keeps the literal instead of the double, so 1.10 is written back as 1.10. An integer too large
  // for 64 bits also arrives here and keeps its digits.
  bool number_float(Json::number_float_t, const Json::string_t& s) {
    return Put(JsonNode{.type = JsonNode::Type::kFloat, .text = s});
  }
  bool string(Json::string_t& v) {
    return Put(JsonNode{.type = JsonNode::Type::kString, .text = std::move(v)});
  }
  bool binary(Json::binary_t&) { return false; }
  // Comes before the event of its value: the member is appended with a null node, which Slot then
  // hands out to be filled.
  bool key(Json::string_t& v) {
    stack_.back()->members.emplace_back(std::move(v), JsonNode{});
    return true;
  }
  bool start_object(std::size_t) { return Open(JsonNode::Type::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(JsonNode::Type::kArray); }
  bool end_array() { return Close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    if (message_.empty()) message_ = core::JsonLibraryMessage(e.what());
    return false;
  }

 private:
  // Where the next value goes: the root, the open array's next item, the open object's last key.
  JsonNode* Slot() {
    if (stack_.empty()) return &root_;
    JsonNode* top = stack_.back();
    if (top->type == JsonNode::Type::kArray) return &top->items.emplace_back();
    return &top->members.back().second;
  }
  bool Put(JsonNode node) {
    *Slot() = std::move(node);
    // With nothing open, the value just stored was the root itself, as in the text 42.
    if (stack_.empty()) complete_ = true;
    return true;
  }
  bool Open(JsonNode::Type type) {
    // Tested before Slot() adds a node, so a refused container leaves no trace in the tree. The
    // 256th container finds 255 open and passes; the 257th finds 256 and fails.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      message_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    JsonNode* slot = Slot();
    slot->type = type;
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  JsonNode root_;
  // Points into root_ and the vectors below it, so the builder must not move during a parse. The
  // pointers stay valid because a container gains elements only while it is on top, so no vector
  // holding an open container can reallocate.
  std::vector<JsonNode*> stack_;
  bool complete_ = false;
  std::string message_;
};

void AppendQuoted(std::string& out, std::string_view text) { core::AppendJsonString(out, text); }

}  // namespace

std::optional<JsonNode> ReadJson(std::string_view text, JsonReadError* error) {
  TreeBuilder builder;
  bool ok = false;
  try {
    // With strict set, the parser demands the end of input after the first value: the text 1 2
    // fails with complete() already true, while [1 fails with it false.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    if (error) *error = {JsonFault::kSyntax, e.what()};
    return std::nullopt;
  }
  if (!ok) {
    if (error) {
      // Once the first value is whole, whatever made the parser stop follows it.
      *error = builder.complete() ? JsonReadError{JsonFault::kTrailing, "trailing data"}
                                  : JsonReadError{JsonFault::kSyntax, builder.message()};
    }
    return std::nullopt;
  }
  return std::move(builder.root());
}

// Appends to out, so nested calls build one string without a temporary per level. Recursion is as
// deep as the tree, and a node built by hand is not held to the depth limit of ReadJson.
void AppendJson(std::string& out, const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::kNull:
      out += "null";
      return;
    case JsonNode::Type::kBool:
      out += node.boolean ? "true" : "false";
      return;
    case JsonNode::Type::kInt:
      out += fmt::format("{}", node.integer);
      return;
    case JsonNode::Type::kUint:
      out += fmt::format("{}", node.uinteger);
      return;
    case JsonNode::Type::kFloat:
      out += node.text;
      return;
    case JsonNode::Type::kString:
      AppendQuoted(out, node.text);
      return;
    case JsonNode::Type::kArray:
      out.push_back('[');
      for (size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendJson(out, node.items[i]);
      }
      out.push_back(']');
      return;
    case JsonNode::Type::kObject:
      out.push_back('{');
      for (size_t i = 0; i < node.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendQuoted(out, node.members[i].first);
        out.push_back(':');
        AppendJson(out, node.members[i].second);
      }
      out.push_back('}');
      return;
  }
}

std::string DumpJson(const JsonNode& node) {
  std::string out;
  AppendJson(out, node);
  return out;
}

std::string QuoteJson(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

// The three number types share one name, so a value out of range reads "expected a 32-bit integer,
// got number".
std::string_view TypeName(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::kNull:
      return "null";
    case JsonNode::Type::kBool:
      return "boolean";
    case JsonNode::Type::kInt:
    case JsonNode::Type::kUint:
    case JsonNode::Type::kFloat:
      return "number";
    case JsonNode::Type::kString:
      return "string";
    case JsonNode::Type::kArray:
      return "array";
    case JsonNode::Type::kObject:
      return "object";
  }
  return "value";
}

namespace {
core::Error ExpectedError(std::string_view what, const JsonNode& node) {
  return core::Errorf("expected {}, got {}", what, TypeName(node));
}
}  // namespace

// Like the bool and integer overloads, writes out only on success, so after a mismatch it still
// holds its earlier value.
core::Result<void> Assign(const JsonNode& node, std::string& out, DecodeMode) {
  if (node.type == JsonNode::Type::kNull) return {};
  if (node.type != JsonNode::Type::kString) return core::Fail(ExpectedError("a string", node));
  out = node.text;
  return {};
}

core::Result<void> Assign(const JsonNode& node, bool& out, DecodeMode) {
  if (node.type == JsonNode::Type::kNull) return {};
  if (node.type != JsonNode::Type::kBool) return core::Fail(ExpectedError("a boolean", node));
  out = node.boolean;
  return {};
}

// A kUint node is above INT64_MAX by construction and is refused, as is a literal with a fraction
// or exponent such as 1.0 or 1e3.
core::Result<void> Assign(const JsonNode& node, int64_t& out, DecodeMode) {
  if (node.type == JsonNode::Type::kNull) return {};
  if (node.type != JsonNode::Type::kInt) return core::Fail(ExpectedError("a 64-bit integer", node));
  out = node.integer;
  return {};
}

core::Result<void> Assign(const JsonNode& node, int& out, DecodeMode) {
  if (node.type == JsonNode::Type::kNull) return {};
  // The range is tested before the cast below, which would otherwise change the value: 2147483647
  // passes, 2147483648 is refused.
  if (node.type != JsonNode::Type::kInt || node.integer < INT32_MIN || node.integer > INT32_MAX) {
    return core::Fail(ExpectedError("a 32-bit integer", node));
  }
  out = static_cast<int>(node.integer);
  return {};
}

// Unlike the scalar overloads, null empties the list here.
core::Result<void> Assign(const JsonNode& node, std::vector<std::string>& out, DecodeMode mode) {
  if (node.type == JsonNode::Type::kNull) {
    out.clear();
    return {};
  }
  if (node.type != JsonNode::Type::kArray)
    return core::Fail(ExpectedError("an array of strings", node));
  // Gathered apart and moved over at the end, so a bad item leaves out untouched. For ["a", 5] the
  // error names item 1, counting from zero.
  std::vector<std::string> items;
  items.reserve(node.items.size());
  for (size_t i = 0; i < node.items.size(); ++i) {
    // A null item becomes an empty string and keeps its place, so later items do not shift.
    if (node.items[i].type == JsonNode::Type::kNull) {
      items.emplace_back();
      continue;
    }
    if (auto r = Assign(node.items[i], items.emplace_back(), mode); !r) {
      return core::Fail(core::Wrapf(r.error(), "item {}", i));
    }
  }
  out = std::move(items);
  return {};
}

// Takes a node of whatever type and copies its whole subtree. Null is stored too: Empty() is then
// false and IsNull() true, which tells a null member from an absent one.
core::Result<void> Assign(const JsonNode& node, RawJson& out, DecodeMode) {
  out.node = node;
  return {};
}

namespace json_node_internal {

bool EqualFold(std::string_view a, std::string_view b) { return core::EqualFoldAscii(a, b); }

// Applied again at each enclosing record, so a fault deep inside carries the names on the path to
// it, outermost first.
core::Error MemberError(std::string_view name, const core::Error& cause) {
  return core::Wrapf(cause, "member {}", core::Quote(name));
}

core::Error UnknownMemberError(std::string_view name) {
  return core::Errorf("unknown member {}", core::Quote(name));
}

core::Error NotAnObjectError(const JsonNode& node) { return ExpectedError("an object", node); }

}  // namespace json_node_internal
}  // namespace dovrik::plugin
