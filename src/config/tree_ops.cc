/*
 * Works on settings held as JSON trees: merges patches, splits dotted paths into keys, resets
 * members to their defaults and finds members the settings records do not define. ResetExact and
 * ResetPath walk key lists of the form PathKeys returns, one key for each object level. Two
 * functions go through the typed records instead: UnknownField by a strict decode, FillNilSlices
 * by a visitor.
 */
#include "config/tree_ops.h"

#include <map>
#include <optional>

#include "core/json.h"

namespace dovrik::config {

core::Result<core::Json> DecodeTree(std::string_view data) { return core::ParseJson(data); }

core::Result<core::Json> ToTree(const core::Settings& s) {
  core::Json tree = core::ToJson(s);
  if (!tree.is_object()) return core::Fail(core::Error::New("value is not a JSON object"));
  return tree;
}

core::Json MergeTree(core::Json target, const core::Json& patch) {
  if (!patch.is_object()) return patch;
  // Starting from an empty object also drops nulls nested in a new member: {"a":{"b":null}} merged
  // into {} gives {"a":{}}, not a stored null.
  if (!target.is_object()) target = core::Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null()) {
      target.erase(it.key());
      continue;
    }
    auto cur = target.find(it.key());
    core::Json base = cur == target.end() ? core::Json() : std::move(*cur);
    target[it.key()] = MergeTree(std::move(base), it.value());
  }
  return target;
}

std::vector<std::string> PathKeys(std::string_view path) {
  // Without a bracket find gives npos and the whole text stays. "organize.categories[0].name"
  // yields organize and categories, so the keys name the whole list.
  path = path.substr(0, path.find('['));
  while (!path.empty() && path.front() == '.') path.remove_prefix(1);
  while (!path.empty() && path.back() == '.') path.remove_suffix(1);
  std::vector<std::string> keys;
  if (path.empty()) return keys;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    keys.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return keys;
}

bool ResetExact(core::Json& tree, const core::Json& defaults, const std::vector<std::string>& keys) {
  if (keys.empty()) return false;
  core::Json* cur = &tree;
  const core::Json* def = &defaults;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!cur->is_object()) return false;
    auto it = cur->find(keys[i]);
    if (it == cur->end()) return false;
    const core::Json* def_member = nullptr;
    if (def != nullptr && def->is_object()) {
      auto d = def->find(keys[i]);
      if (d != def->end()) def_member = &*d;
    }
    // The walk ends at the last key or at a value it cannot enter: for keys a, b, c with a.b
    // holding 5, a.b itself is reset.
    if (i + 1 == keys.size() || !it->is_object()) {
      if (def_member != nullptr) {
        *it = *def_member;
      } else {
        cur->erase(keys[i]);
      }
      return true;
    }
    cur = &*it;
    // Once the defaults have no object at this level, def stays null and the member reached
    // further down is erased.
    def = def_member != nullptr && def_member->is_object() ? def_member : nullptr;
  }
  return false;
}

bool ResetPath(core::Json& tree, const core::Json& defaults, const std::vector<std::string>& keys) {
  // The longest prefix goes first, so the reset touches as little as possible.
  for (size_t n = keys.size(); n >= 1; --n) {
    std::vector<std::string> prefix(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n));
    if (ResetExact(tree, defaults, prefix)) return true;
  }
  return false;
}

std::string UnknownField(const core::Json& tree) {
  core::Settings probe;
  // The probe is thrown away. Decoding that fails for another reason, such as a wrong type, gives
  // an empty result too.
  core::Error err = core::FromJson(tree, probe, {.strict = true});
  auto v = core::As<core::ValidationError>(err);
  if (v && v->message == "unknown field") return v->field;
  return {};
}

namespace {

struct Filler {
  template <class T>
  void operator()(const char*, T& value, core::FieldOptions = {}) {
    Fill(value);
  }
  template <class T>
  void Fill(core::List<T>& list) {
    list.MarkPresent();
    for (T& item : list) Fill(item);
  }
  template <class T>
  void Fill(std::vector<T>& items) {
    for (T& item : items) Fill(item);
  }
  template <class K, class V>
  void Fill(std::map<K, V>& map) {
    for (auto& [key, value] : map) Fill(value);
  }
  template <class T>
  void Fill(std::optional<T>& value) {
    if (value) Fill(*value);
  }
  template <class T>
  void Fill(T& value) {
    // Values without a Fields method, such as numbers and texts, end the descent.
    if constexpr (requires(T& t, Filler& f) { t.Fields(f); }) value.Fields(*this);
  }
};

}  // namespace

void FillNilSlices(core::Settings& s) {
  Filler f;
  s.Fields(f);
}

}  // namespace dovrik::config
