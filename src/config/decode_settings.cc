/*
 * Decodes settings from JSON text and, when a value has the wrong type, replaces the decoder's
 * error with a TypeMismatch that says what was found. The decoder's error carries a field path and
 * a message: the message supplies the expected type, and the path is followed through the parsed
 * document to the value itself. An error that does not fit this pattern is passed on unchanged.
 */
#include "config/decode_settings.h"

#include <fmt/format.h>

#include "core/json.h"

namespace dovrik::config {

namespace {

// The value that a decoder's field path ("a.b[2].c", "m[\"k\"]") names inside doc, or null.
const core::Json* Find(const core::Json& doc, std::string_view field) {
  // The result points into doc and lives no longer than it. An empty path names doc itself.
  const core::Json* cur = &doc;
  size_t i = 0;
  while (i < field.size() && cur != nullptr) {
    if (field[i] == '.') {
      ++i;
    } else if (field[i] == '[') {
      if (i + 1 < field.size() && field[i + 1] == '"') {
        // A quoted key: read it as the JSON string it is written as.
        size_t j = i + 2;
        while (j < field.size() && field[j] != '"') j += field[j] == '\\' ? 2 : 1;
        // The slice keeps both quotes, as the JSON parser needs them: for m["k"], i is 1 and j is
        // 4, so three characters are parsed and i moves on to 6, the end.
        auto key = core::ParseJson(field.substr(i + 1, j - i));
        if (!key || !key->is_string() || !cur->is_object()) return nullptr;
        auto it = cur->find(key->get<std::string>());
        cur = it == cur->end() ? nullptr : &*it;
        i = j + 2;  // past the quote and the bracket
      } else {
        size_t j = field.find(']', i);
        if (j == std::string_view::npos || !cur->is_array()) return nullptr;
        size_t index = 0;
        for (char c : field.substr(i + 1, j - i - 1)) index = index * 10 + static_cast<size_t>(c - '0');
        cur = index < cur->size() ? &(*cur)[index] : nullptr;
        i = j + 1;
      }
    } else {
      size_t j = field.find_first_of(".[", i);
      if (j == std::string_view::npos) j = field.size();
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(std::string(field.substr(i, j - i)));
      cur = it == cur->end() ? nullptr : &*it;
      i = j;
    }
  }
  return cur;
}

// The member path of a field: positions and keys dropped.
std::string MemberPath(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size();) {
    if (field[i] == '[') {
      bool quoted = i + 1 < field.size() && field[i + 1] == '"';
      size_t j = i + 1;
      // The key is walked to its closing quote first because it may hold a "]" itself: m["k]"].x
      // becomes m.x.
      if (quoted) {
        j = i + 2;
        while (j < field.size() && field[j] != '"') j += field[j] == '\\' ? 2 : 1;
        ++j;
      }
      j = field.find(']', j);
      i = j == std::string_view::npos ? field.size() : j + 1;
      continue;
    }
    out += field[i++];
  }
  return out;
}

std::string FoundKind(const core::Json& v) {
  if (v.is_boolean()) return "bool";
  return std::string(core::JsonTypeName(v));
}

std::string ExpectedName(std::string_view want) {
  // The decoder's finer names are reduced to the JSON kind a reader of the settings text would
  // know.
  if (want == "integer" || want == "number") return "number";
  if (want == "time text" || want == "base64 string") return "string";
  return std::string(want);
}

}  // namespace

std::string TypeMismatch::Message() const {
  return fmt::format("{}: expected {}, got {}", path.empty() ? "body" : path, expected, found);
}

core::Result<core::Settings> DecodeSettings(std::string_view json_text) {
  auto doc = core::ParseJson(json_text);
  if (!doc) return core::Fail(doc.error());
  core::Settings out;
  core::Error err = core::FromJson(*doc, out);
  if (!err) return out;

  auto v = core::As<core::ValidationError>(err);
  if (!v) return core::Fail(err);
  // "body" stands for the whole document, which Find knows as the empty path; Message turns it
  // back into "body".
  std::string field = v->field == "body" ? std::string() : v->field;
  const core::Json* found = Find(*doc, field);
  std::string_view msg = v->message;
  std::string expected;
  if (msg.starts_with("expected ") && msg.find(", got ") != std::string_view::npos) {
    // In "expected integer, got string" the ", got " is at 16, so the 7 characters from 9 give
    // "integer", which is reported as "number".
    expected = ExpectedName(msg.substr(9, msg.find(", got ") - 9));
  } else if (msg.starts_with("number ") && msg.ends_with(" out of range")) {
    expected = "number";
  } else {
    return core::Fail(err);
  }
  if (found == nullptr) return core::Fail(err);
  auto mismatch = std::make_shared<TypeMismatch>();
  mismatch->path = MemberPath(field);
  mismatch->expected = expected;
  mismatch->field = field;
  // When a number was found but not accepted, the kind alone would read "expected number, got
  // number", so the value is added.
  mismatch->found = found->is_number() && expected == "number"
                        ? "number " + core::DumpJson(*found)
                        : FoundKind(*found);
  return core::Fail(core::Error(mismatch));
}

}  // namespace dovrik::config
