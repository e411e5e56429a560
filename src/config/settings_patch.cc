/*
 * Turns a JSON merge patch or a section reset into a complete new settings value, or an error that
 * names the field at fault. CheckSettingsPatch parses the text and refuses unknown members; its
 * tree is what ApplySettingsPatch expects. Both changing functions encode the current settings as
 * a tree, edit the tree and decode it again. The current settings are never modified, so a refused
 * change leaves nothing to undo.
 */
#include "config/settings_patch.h"

#include <set>

#include "config/files.h"
#include "config/settings_tree.h"
#include "config/tree_codec.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::config {

namespace {

// Used as the visitor of Settings::Fields: it keeps the names of the fields and ignores their
// values and options.
struct NameCollector {
  template <class T>
  void operator()(const char* name, T&, core::FieldOptions = {}) {
    names.insert(name);
  }
  std::set<std::string> names;
};

// Taken from the settings type itself, so a new section can be reset without a list to maintain
// here. The set is built on the first call, which C++ makes safe across threads. The version is
// removed because it is no section.
const std::set<std::string>& SectionNames() {
  static const std::set<std::string> names = [] {
    NameCollector c;
    core::Settings s;
    s.Fields(c);
    c.names.erase("version");
    return c.names;
  }();
  return names;
}

}  // namespace

core::Result<JsonValue> CheckSettingsPatch(std::string_view patch) {
  // Checked before parsing, so an oversized body costs no decoding.
  if (static_cast<int64_t>(patch.size()) > kSettingsFileLimit) {
    return core::Fail(core::InvalidError("body", "settings patch too large"));
  }
  auto tree = DecodeTree(patch);
  if (!tree)
    return core::Fail(core::InvalidError("body", "invalid JSON: {}", tree.error().Message()));
  if (!tree->is_object()) {
    return core::Fail(core::InvalidError("body", "a settings patch must be a JSON object"));
  }
  // Unknown names are refused here because the error can still give their path in the request.
  if (std::string unknown = UnknownField(Describe<core::Settings>(), *tree); !unknown.empty()) {
    return core::Fail(core::InvalidError(unknown, "unknown setting"));
  }
  return std::move(*tree);
}

core::Result<core::Settings> ApplySettingsPatch(const core::Settings& current,
                                                const JsonValue& patch) {
  auto tree = ToTree(current);
  if (!tree) return core::Fail(core::Wrap(tree.error(), "config: encode settings"));
  MergeTree(*tree, patch);
  auto decoded = DecodeRecordTree<core::Settings>(*tree);
  if (!decoded) {
    const core::Error& err = decoded.error();
    // A mismatch with a path is reported at that member. One without a path concerns the whole
    // tree and falls through to the general "body" error.
    if (auto m = core::As<TreeTypeMismatch>(err); m && !m->path.empty()) {
      return core::Fail(
          core::InvalidError(m->path, "expected a JSON {}, got {}", m->expected, m->found));
    }
    return core::Fail(core::InvalidError("body", "invalid settings: {}", err.Message()));
  }
  return decoded;
}

core::Result<core::Settings> ResetSettingsSection(const core::Settings& current,
                                                  const core::Settings& defaults,
                                                  std::string_view section) {
  if (!SectionNames().contains(std::string(section))) {
    return core::Fail(
        core::InvalidError("section", "unknown settings section {}", core::Quote(section)));
  }
  auto tree = ToTree(current);
  if (!tree) return core::Fail(tree.error());
  auto def = ToTree(defaults);
  if (!def) return core::Fail(def.error());
  const std::string name(section);
  if (const JsonValue* d = def->Find(name)) {
    // Replaces the section as a whole. Merging the defaults into it would keep entries the user
    // had added, such as keys of a map.
    tree->object[name] = *d;
  } else {
    // The defaults leave the section out, so it is removed from the tree, and decoding gives it
    // the value of a new record.
    tree->object.erase(name);
  }
  return DecodeRecordTree<core::Settings>(*tree);
}

}  // namespace dovrik::config
