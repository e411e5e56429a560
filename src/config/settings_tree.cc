/*
 * Works on settings as JSON trees: it parses or encodes them, merges patches into them, puts
 * members back to their defaults and checks them against the type table. Text comes in through
 * DecodeTree and typed settings through ToTree; MergeTree, ResetExact and ResetPath then change
 * such a tree in place. UnknownField and FindSettingsMember walk the TypeDesc records, one beside
 * a document and the other along a dotted key. No state is kept between calls.
 */
#include "config/settings_tree.h"

#include "config/tree_codec.h"
#include "core/text.h"

namespace dovrik::config {

namespace {

using tree_internal::IsList;
using tree_internal::IsMap;
using tree_internal::IsOpt;
using tree_internal::IsVec;

// Declared ahead of Filler because the two recurse through each other: Fill hands a Filler to
// Fields, and Filler calls Fill for the member it is given.
template <class T>
void Fill(T& v);

struct Filler {
  template <class M>
  void operator()(const char*, M& value, core::FieldOptions = {}) {
    Fill(value);
  }
};

// The branch is chosen at compile time from the type; a type that matches none, such as a plain
// number, is left as it is.
template <class T>
void Fill(T& v) {
  if constexpr (IsList<T>::value) {
    v.MarkPresent();
    for (auto& item : v) Fill(item);
  } else if constexpr (IsVec<T>::value) {
    for (auto& item : v) Fill(item);
  } else if constexpr (IsMap<T>::value) {
    for (auto& [k, item] : v) Fill(item);
  } else if constexpr (IsOpt<T>::value) {
    if (v) Fill(*v);
  } else if constexpr (requires(Filler & f) { v.Fields(f); }) {
    Filler f;
    v.Fields(f);
  }
}

}  // namespace

// Maps and records share one name because JSON writes both as objects.
std::string_view JsonTypeName(const TypeDesc& type) {
  switch (type.kind) {
    case TypeDesc::Kind::kBool:
      return "boolean";
    case TypeDesc::Kind::kNumber:
      return "number";
    case TypeDesc::Kind::kString:
      return "string";
    case TypeDesc::Kind::kList:
      return "array";
    case TypeDesc::Kind::kMap:
    case TypeDesc::Kind::kRecord:
      return "object";
    default:
      return "value";
  }
}

core::Result<JsonValue> DecodeTree(std::string_view data) { return ParseJsonTree(data); }

core::Result<JsonValue> ToTree(const core::Settings& settings) {
  auto tree = EncodeTree(settings);
  if (!tree) return tree;
  if (!tree->is_object()) return core::Fail(core::Error::New("value is not a JSON object"));
  return tree;
}

JsonValue& MergeTree(JsonValue& target, const JsonValue& patch) {
  if (!patch.is_object()) {
    // Lists and scalars end the recursion here, so a list in a patch replaces the old list whole
    // instead of merging by position.
    target = patch;
    return target;
  }
  if (!target.is_object()) target = JsonValue::MakeObject();
  for (const auto& [name, value] : patch.object) {
    if (value.is_null()) {
      target.object.erase(name);
      continue;
    }
    // A new member is merged too, not copied, so that nulls nested in the patch are dropped:
    // {"x":1,"y":null} over nothing gives {"x":1}.
    MergeTree(target.object[name], value);  // a new member starts as null
  }
  return target;
}

core::Result<std::string> MergePatch(std::string_view target, std::string_view patch) {
  auto t = DecodeTree(target);
  if (!t) return core::Fail(core::Wrap(t.error(), "merge patch: target"));
  auto p = DecodeTree(patch);
  if (!p) return core::Fail(core::Wrap(p.error(), "merge patch: patch"));
  return DumpJsonTree(MergeTree(*t, *p));
}

std::vector<std::string> PathKeys(std::string_view path) {
  path = path.substr(0, path.find('['));
  while (!path.empty() && path.front() == '.') path.remove_prefix(1);
  while (!path.empty() && path.back() == '.') path.remove_suffix(1);
  std::vector<std::string> keys;
  // Without this return the loop would yield one empty key for an empty path.
  if (path.empty()) return keys;
  for (size_t start = 0;;) {
    size_t dot = path.find('.', start);
    keys.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return keys;
}

// Walks the tree and the defaults in step; a false result leaves the tree unchanged, which lets
// ResetPath try again with fewer keys.
bool ResetExact(JsonValue& tree, const JsonValue& defaults, const std::vector<std::string>& keys) {
  JsonValue* current = &tree;
  const JsonValue* current_default = &defaults;
  for (size_t i = 0; i < keys.size(); ++i) {
    JsonValue* member = current->Find(keys[i]);
    if (member == nullptr) return false;
    const JsonValue* def = current_default ? current_default->Find(keys[i]) : nullptr;
    if (i + 1 == keys.size() || !member->is_object()) {
      if (def) {
        *member = CloneTree(*def);
      } else {
        current->object.erase(keys[i]);
      }
      return true;
    }
    current = member;
    // Once the defaults have no object here, deeper members have no default and are removed.
    current_default = def && def->is_object() ? def : nullptr;
  }
  return false;
}

bool ResetPath(JsonValue& tree, const JsonValue& defaults, const std::vector<std::string>& keys) {
  // Dropping keys from the end widens the reset: downloads.foo.bar without a foo resets all of
  // downloads, its other members included.
  for (size_t n = keys.size(); n >= 1; --n) {
    std::vector<std::string> prefix(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n));
    if (ResetExact(tree, defaults, prefix)) return true;
  }
  return false;
}

std::string UnknownField(const TypeDesc& type, const JsonValue& value, const std::string& path) {
  switch (type.kind) {
    case TypeDesc::Kind::kList:
      if (value.kind != JsonValue::Kind::kArray) return "";
      for (size_t i = 0; i < value.array.size(); ++i) {
        std::string found =
            UnknownField(*type.elem, value.array[i], fmt::format("{}[{}]", path, i));
        if (!found.empty()) return found;
      }
      return "";
    case TypeDesc::Kind::kMap:
      if (!value.is_object()) return "";
      for (const auto& [key, item] : value.object) {  // sorted by byte order
        std::string found =
            UnknownField(*type.elem, item, fmt::format("{}[{}]", path, core::Quote(key)));
        if (!found.empty()) return found;
      }
      return "";
    case TypeDesc::Kind::kRecord:
      if (!value.is_object()) return "";
      for (const auto& [name, item] : value.object) {
        std::string child = path.empty() ? name : path + "." + name;
        auto it = type.fields.find(name);
        // The name is checked before its value, so the path stops at the undefined member and
        // never names something inside it.
        if (it == type.fields.end()) return child;
        std::string found = UnknownField(*it->second, item, child);
        if (!found.empty()) return found;
      }
      return "";
    default:
      return "";
  }
}

const TypeDesc* FindSettingsMember(std::string_view dotted_key) {
  const TypeDesc* t = &Describe<core::Settings>();
  for (const std::string& key : PathKeys(dotted_key)) {
    // Keys cannot go below a list or map: plugins.granted.p gives null because granted is a map.
    // An empty key gives the settings record itself.
    if (t->kind != TypeDesc::Kind::kRecord) return nullptr;
    auto it = t->fields.find(key);
    if (it == t->fields.end()) return nullptr;
    t = it->second;
  }
  return t;
}

void FillNilSlices(core::Settings& s) { Fill(s); }

}  // namespace dovrik::config

// The settings' table and codec, compiled here once for every reader.
template const dovrik::config::TypeDesc& dovrik::config::Describe<dovrik::core::Settings>();
template dovrik::core::Result<dovrik::config::JsonValue>
dovrik::config::EncodeTree<dovrik::core::Settings>(const dovrik::core::Settings&);
template dovrik::core::Result<dovrik::core::Settings>
dovrik::config::DecodeRecordTree<dovrik::core::Settings>(const dovrik::config::JsonValue&);
