#include "cli/settings_value.h"

#include <fmt/format.h>

#include "cli/internal/split.h"
#include "cli/output.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::cli {
namespace {

using config::JsonValue;
using config::TypeDesc;

std::string Joined(const std::vector<std::string>& path, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i];
  }
  return out;
}

bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The member's type: a map's element type for any name, a record's field of that exact name.
const TypeDesc* MemberType(const TypeDesc* type, const std::string& name) {
  if (type == nullptr) return nullptr;
  if (type->kind == TypeDesc::Kind::kMap) return type->elem;
  if (type->kind != TypeDesc::Kind::kRecord) return nullptr;
  auto it = type->fields.find(name);
  return it == type->fields.end() ? nullptr : it->second;
}

std::string JsonString(std::string_view text) {
  return core::Json(std::string(text)).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

void WriteIndented(const JsonValue& v, int depth, std::string& out) {
  std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  std::string close(static_cast<size_t>(depth) * 2, ' ');
  switch (v.kind) {
    case JsonValue::Kind::kNull:
      out += "null";
      return;
    case JsonValue::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case JsonValue::Kind::kNumber:
      out += v.text;
      return;
    case JsonValue::Kind::kString:
      out += JsonString(v.text);
      return;
    case JsonValue::Kind::kArray: {
      if (v.array.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < v.array.size(); ++i) {
        out += pad;
        WriteIndented(v.array[i], depth + 1, out);
        out += i + 1 < v.array.size() ? ",\n" : "\n";
      }
      out += close + "]";
      return;
    }
    case JsonValue::Kind::kObject: {
      if (v.object.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t i = 0;
      for (const auto& [name, member] : v.object) {
        out += pad + JsonString(name) + ": ";
        WriteIndented(member, depth + 1, out);
        out += ++i < v.object.size() ? ",\n" : "\n";
      }
      out += close + "}";
      return;
    }
  }
}

}  // namespace

core::Result<std::vector<std::string>> ParseSettingsPath(std::string_view text) {
  std::string_view trimmed = core::TrimSpace(text);
  if (trimmed.empty()) return core::Fail(core::Error::New("empty settings path"));
  std::vector<std::string> names;
  for (std::string_view piece : internal::Split(trimmed, '.')) {
    if (piece.empty() || piece.find_first_of(" \t\r\n[]\"") != std::string_view::npos) {
      return core::Fail(core::Errorf(
          "invalid settings path {} (use dotted member names such as downloads.maxActive)",
          core::Quote(trimmed)));
    }
    names.emplace_back(piece);
  }
  return names;
}

core::Result<std::string> SettingsPatch(const std::vector<std::string>& path,
                                        std::string_view value) {
  std::string_view trimmed = core::TrimSpace(value);
  std::string literal;
  if (config::ParseJsonTree(trimmed)) {
    literal = std::string(trimmed);
  } else {
    literal = JsonString(value);
  }
  for (const auto& name : path) {
    if (IsDecimalInteger(name)) {
      return core::Fail(
          core::Errorf("array elements cannot be set one by one ({}): set the whole array",
                       core::Quote(Joined(path, path.size()))));
    }
  }
  std::string patch;
  for (const auto& name : path) patch += "{" + JsonString(name) + ":";
  patch += literal;
  patch.append(path.size(), '}');
  if (!config::ParseJsonTree(patch)) return core::Fail(core::Error::New("invalid value"));
  return patch;
}

core::Result<JsonValue> SettingsValue(const JsonValue& tree, const TypeDesc& type,
                                      const std::vector<std::string>& path) {
  JsonValue current = tree;
  const TypeDesc* declared = &type;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& name = path[i];
    if (current.is_null() && declared != nullptr && declared->kind == TypeDesc::Kind::kRecord) {
      current = JsonValue::MakeObject();
    }
    if (current.kind == JsonValue::Kind::kObject) {
      const TypeDesc* member = MemberType(declared, name);
      if (const JsonValue* found = current.Find(name)) {
        JsonValue next = *found;
        current = std::move(next);
      } else if (member != nullptr) {
        current = EmptySettingValue(member);
      } else {
        return core::Fail(core::Errorf("unknown setting {}", core::Quote(Joined(path, i + 1))));
      }
      declared = member;
    } else if (current.kind == JsonValue::Kind::kArray) {
      size_t index = 0;
      bool ok = !name.empty() && name.size() < 10;
      for (char c : name) ok = ok && c >= '0' && c <= '9';
      if (ok) index = std::stoul(name);
      if (!ok || index >= current.array.size()) {
        return core::Fail(core::Errorf("{}: no element {} (the array has {} elements)",
                                       core::Quote(Joined(path, i)), core::Quote(name),
                                       current.array.size()));
      }
      JsonValue next = current.array[index];
      current = std::move(next);
      declared =
          declared != nullptr && declared->kind == TypeDesc::Kind::kList ? declared->elem : nullptr;
    } else {
      return core::Fail(core::Errorf("unknown setting {} ({} is not an object)",
                                     core::Quote(Joined(path, i + 1)),
                                     core::Quote(Joined(path, i))));
    }
  }
  return current;
}

JsonValue EmptySettingValue(const TypeDesc* type) {
  if (type == nullptr) return JsonValue::Null();
  switch (type->kind) {
    case TypeDesc::Kind::kList:
      return JsonValue::MakeArray();
    case TypeDesc::Kind::kMap:
      return JsonValue::MakeObject();
    case TypeDesc::Kind::kBool:
      return JsonValue::Bool(false);
    case TypeDesc::Kind::kNumber:
      return JsonValue::Number("0");
    case TypeDesc::Kind::kString:
      return JsonValue::String("");
    case TypeDesc::Kind::kRecord: {
      JsonValue out = JsonValue::MakeObject();
      for (const auto& [name, member] : type->fields) {
        out.object.emplace(name, EmptySettingValue(member));
      }
      return out;
    }
    case TypeDesc::Kind::kAny:
      break;
  }
  return JsonValue::Null();
}

std::string IndentedTree(const JsonValue& value) {
  std::string out;
  WriteIndented(value, 0, out);
  return out;
}

core::Result<void> PrintSettingsValue(std::FILE* w, const JsonValue& value, bool json) {
  if (!json && value.kind == JsonValue::Kind::kString) return PrintText(w, value.text + "\n");
  return PrintText(w, IndentedTree(value) + "\n");
}

}  // namespace dovrik::cli
