/*
 * Holds the parts of the JSON codec that need no template: parsing text into a tree, writing
 * values as text, and the paths and errors of decoding. ParseJson feeds the library's parser
 * events to JsonTreeBuilder, whose Open and Put hang each value on the innermost open container.
 * The Append functions must write the same bytes as DumpJson, because AppendJsonText promises
 * that, so a change to one side needs the other.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>

#include "core/json_builder.h"
#include "core/json_string.h"
#include "core/text.h"

namespace dovrik::core {

std::string DumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {
// Objects up to this size are searched member by member; larger ones get an index.
constexpr size_t kIndexFrom = 16;
}  // namespace

// Stores value in the innermost open container, or as the root when none is open, and returns its
// place there. A repeated key overwrites the first value where it stands: {"a":1,"b":2,"a":3}
// becomes {"a":3,"b":2}.
Json* JsonTreeBuilder::Put(Json value) {
  if (stack_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  Container& top = stack_.back();
  if (top.value->is_array()) {
    auto& items = top.value->get_ref<Json::array_t&>();
    items.push_back(std::move(value));
    return &items.back();
  }
  // The ordered object is a list of pairs: appended to directly, not searched by its emplace.
  auto& members = top.value->get_ref<Json::object_t&>();
  auto& list = static_cast<std::vector<Json::object_t::value_type>&>(members);
  // Built once, when a key arrives with 16 members already held; from then on the index is not
  // empty and is kept up to date below.
  if (top.index.empty() && list.size() >= kIndexFrom) {
    for (size_t i = 0; i < list.size(); ++i) top.index.emplace(list[i].first, i);
  }
  if (top.index.empty()) {
    for (auto& member : list) {
      if (member.first == key_) {
        member.second = std::move(value);
        return &member.second;
      }
    }
  } else if (auto it = top.index.find(key_); it != top.index.end()) {
    list[it->second].second = std::move(value);
    return &list[it->second].second;
  } else {
    // Must come before the append: list.size() is then the new member's position, and key_ still
    // holds its text.
    top.index.emplace(key_, list.size());
  }
  list.emplace_back(std::move(key_), std::move(value));
  return &list.back().second;
}

bool JsonTreeBuilder::Open(Json empty) {
  // With a limit of 2, a third nested container is refused; ParseJson reports message_ instead of
  // its general text.
  if (static_cast<int>(stack_.size()) >= max_depth_) {
    message_ = fmt::format("nesting deeper than {} levels", max_depth_);
    return false;
  }
  Json* at = Put(std::move(empty));
  // Nothing is added beside an open container, so the pointer stays valid until it closes.
  stack_.push_back(Container{.value = at, .index = {}});
  return true;
}

Result<Json> ParseJson(std::string_view text) {
  Json out;
  JsonTreeBuilder builder(out);
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true)) {
    return Fail(Error::New(builder.message().empty() ? std::string("invalid JSON")
                                                     : builder.message()));
  }
  return out;
}

std::string JsonLibraryMessage(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::string_view JsonTypeName(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "value";
}

std::string JoinPath(std::string_view parent, std::string_view member) {
  if (parent.empty()) return std::string(member);
  return fmt::format("{}.{}", parent, member);
}

namespace json_internal {

// JsonTypeName has one word for all numbers, so 1.5 given for an integer reads "expected integer,
// got number".
Error TypeError(const std::string& path, std::string_view want, const Json& got) {
  return InvalidError(FieldOf(path), "expected {}, got {}", want, JsonTypeName(got));
}

Result<void> IntegerKey(const std::string& path, const std::string& key, int64_t& out) {
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), out);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and only the end
  // check refuses it.
  if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
    return Fail(InvalidError(path, "key must be an integer"));
  }
  return {};
}

void AppendQuoted(std::string& out, std::string_view text) {
  AppendJsonString(out, text, JsonEscape::kDumped);
}

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // The library's own conversion is needed for equal bytes: std::to_chars would write 1.0 as "1"
  // where a dump has "1.0".
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendNumber(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendTime(std::string& out, Time t) {
  // The time's text holds nothing to escape.
  out += '"';
  out += FormatRFC3339(t);
  out += '"';
}

void AppendDumped(std::string& out, const Json& v) {
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(v, false, false, 0);
}

// Runs after Fields has named each member, since known_ is filled by those calls, and only in
// strict mode. A type mismatch found earlier wins over an unknown member.
Result<void> Decoder::Finish() const {
  if (err_) return Fail(err_);
  if (!options_.strict) return {};
  for (const auto& [key, value] : in_.items()) {
    if (!known_.contains(key)) return Fail(InvalidError(JoinPath(path_, key), "unknown field"));
  }
  return {};
}

}  // namespace json_internal

}  // namespace dovrik::core
