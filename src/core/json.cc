#include "core/json.h"

#include <charconv>

namespace dovrik::core {

std::string DumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Result<Json> ParseJson(std::string_view text) {
  Json out = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    // Parse again with exceptions only to learn where and why; the first pass keeps the fast path
    // free of them.
    try {
      Json ignored = Json::parse(text);
      (void)ignored;
    } catch (const Json::exception& e) {
      std::string what = e.what();
      // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> from "parse error".
      if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
      return Fail(Error::New(std::move(what)));
    }
    return Fail(Error::New("invalid JSON"));
  }
  return out;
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

Error TypeError(const std::string& path, std::string_view want, const Json& got) {
  return Invalid(FieldOf(path), "expected {}, got {}", want, JsonTypeName(got));
}

Error IntegerKey(const std::string& path, const std::string& key, int64_t& out) {
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), out);
  if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
    return Invalid(path, "key must be an integer");
  }
  return {};
}

Error Decoder::Finish() const {
  if (err_ || !options_.strict) return err_;
  for (const auto& [key, value] : in_.items()) {
    if (!known_.contains(key)) return Invalid(JoinPath(path_, key), "unknown field");
  }
  return {};
}

}  // namespace json_internal

}  // namespace dovrik::core
