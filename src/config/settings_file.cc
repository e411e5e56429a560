/*
 * Turns the bytes of a settings file into valid settings and writes settings back with a backup.
 * Load reads the text and hands it to DecodeFile, which migrates the parsed tree and then
 * alternates between Try and one repair until nothing is wrong. Repairs change the file's own
 * tree, and each try lays that tree over a fresh copy of the defaults. Load then keeps copies of
 * text that was damaged, repaired or newer, and tells the caller through must_write whether the
 * file has to be written; it does not rewrite settings.json itself.
 */
#include "config/settings_file.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "config/file_form.h"
#include "config/files.h"
#include "config/normalize.h"
#include "config/settings_tree.h"
#include "config/tree_codec.h"
#include "config/validate.h"
#include "core/text.h"
#include "platform/sys_error.h"

namespace dovrik::config {

namespace {

// The pass that finds nothing wrong counts too, so a file can be accepted after at most 128
// repairs; a 129th would be made but never tried.
constexpr int kMaxAttempts = 129;

// Copies the validation error into shared ownership, so the result does not depend on the attempt
// whose list held it.
core::Error AsError(const core::ValidationError& v) {
  return core::Error(std::make_shared<core::ValidationError>(v));
}

std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Whether the tree holds the member that keys name (each key but the last naming an object).
bool Holds(const JsonValue& tree, const std::vector<std::string>& keys) {
  const JsonValue* cur = &tree;
  for (const auto& key : keys) {
    cur = cur->Find(key);
    if (cur == nullptr) return false;
  }
  return true;
}

}  // namespace

// The step from 0 changes nothing, but it must be listed because MigrateTree fails on a version
// that has no step. The version number itself is written by MigrateTree, not by the steps.
const std::vector<MigrationStep>& SettingsMigrations() {
  static const std::vector<MigrationStep> steps = {
      {0, "stamp unversioned settings file", [](JsonValue&) -> core::Result<void> { return {}; }},
      {1, "default theme is light: general.theme \"system\" becomes \"light\"",
       MigrateThemeSystemToLight},
  };
  return steps;
}

// Absent members and members of another type are left alone and count as success: the merge with
// the defaults fills the first, and the repair loop in DecodeFile deals with the second.
core::Result<void> MigrateThemeSystemToLight(JsonValue& tree) {
  JsonValue* general = tree.Find("general");
  if (general == nullptr || !general->is_object()) return {};
  JsonValue* theme = general->Find("theme");
  if (theme != nullptr && theme->kind == JsonValue::Kind::kString && theme->text == "system") {
    *theme = JsonValue::String("light");
  }
  return {};
}

// Whatever is not a usable version reads as 0 and so goes through the migrations from the start. A
// file with "version": "2" as a string is migrated from 0, and its theme "system" becomes "light".
int64_t FileVersion(const JsonValue& tree) {
  const JsonValue* v = tree.Find("version");
  if (v == nullptr || v->kind != JsonValue::Kind::kNumber) return 0;
  // Only a whole decimal literal counts: 2.0, 2e0 and "2" are no version.
  int64_t version = 0;
  if (!IntegerLiteral(v->text, version) || version < 0) return 0;
  return version;
}

// Walks one version at a time and applies every step that starts there, in list order: from 0 to 2
// runs the steps from 0, then those from 1. A failure returns at once, leaving the changes of
// earlier steps in the tree and the version not yet updated.
core::Result<void> MigrateTree(JsonValue& tree, int64_t from, int64_t to,
                               const std::vector<MigrationStep>& steps) {
  if (to < from) return {};
  for (int64_t v = from; v < to; ++v) {
    bool any = false;
    for (const MigrationStep& step : steps) {
      if (step.from != v) continue;
      any = true;
      if (auto r = step.apply(tree); !r) {
        return core::Fail(
            core::Wrapf(r.error(), "migrate settings v{} -> v{} ({})", v, v + 1, step.name));
      }
    }
    // A gap in the list is an error, so a tree is never stamped with a version it was not brought
    // to.
    if (!any) return core::Fail(core::Errorf("no settings migration from version {}", v));
  }
  if (tree.is_object()) tree.object["version"] = JsonValue::Number(std::to_string(to));
  return {};
}

// Splits the time into whole days and the seconds left in the day. For 90061.9 seconds after the
// epoch, flooring gives 90061, which is day 1 plus 3661 seconds, so the stamp is
// "19700102T010101Z".
std::string CopyStamp(core::Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(secs - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

namespace {

// The entry of automation.allowedCommands that field lies in, taken out of tree: one refused
// command costs the user that command, not the whole list. Its id (its position when it has none),
// or nothing when field lies elsewhere.
std::optional<std::string> DropAllowedCommand(JsonValue& tree, std::string_view field) {
  constexpr std::string_view kPrefix = "automation.allowedCommands[";
  if (!field.starts_with(kPrefix)) return std::nullopt;
  // For "automation.allowedCommands[3].args[1]" the rest is "3].args[1]", and cutting at the first
  // bracket leaves "3".
  std::string_view digits = field.substr(kPrefix.size());
  digits = digits.substr(0, digits.find(']'));
  size_t index = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // Both checks are needed: the error code catches an empty or too large number, the end pointer
  // catches trailing characters as in "3x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  JsonValue* automation = tree.Find("automation");
  JsonValue* list = automation != nullptr ? automation->Find("allowedCommands") : nullptr;
  if (list == nullptr || list->kind != JsonValue::Kind::kArray || index >= list->array.size()) {
    return std::nullopt;
  }
  const JsonValue* id = list->array[index].Find("id");
  // The name is copied out before the erase below, which invalidates the pointer to the id. An
  // entry at position 2 without a usable id is called "#2", counted in the list as it stands after
  // earlier removals.
  std::string name = id != nullptr && id->kind == JsonValue::Kind::kString && !id->text.empty()
                         ? id->text
                         : fmt::format("#{}", index);
  list->array.erase(list->array.begin() + static_cast<ptrdiff_t>(index));
  return name;
}

}  // namespace

// Members the file lacks take their default through the merge, and the file's tree stays
// unchanged. Normalizing comes before validation, so the rules judge the normalized values. After
// a decoding failure the error list is empty as well, so callers must look at decode_error first.
SettingsFile::Attempt SettingsFile::Try(const JsonValue& tree, const JsonValue& defaults) const {
  Attempt a;
  JsonValue merged = defaults;
  MergeTree(merged, tree);
  auto decoded = DecodeRecordTree<core::Settings>(merged);
  if (!decoded) {
    a.decode_error = decoded.error();
    return a;
  }
  a.settings = std::move(*decoded);
  Normalize(a.settings, o_.home);
  a.errors = ValidateAll(a.settings);
  return a;
}

// Handles an error that names a value the file never set, which therefore came from the defaults
// and may clash with a neighbour the file did set. If the file holds only "x.a" and the error is
// at "x.b", "x.a" is the candidate. A field the file does hold, or one at the top level, gives ""
// and is left to the caller.
std::string SettingsFile::ResetConflictingSibling(JsonValue& tree, const JsonValue& defaults,
                                                  const std::string& field) const {
  std::vector<std::string> keys = PathKeys(field);
  if (keys.size() < 2 || Holds(tree, keys)) return {};
  std::vector<std::string> parent_keys(keys.begin(), keys.end() - 1);
  const JsonValue* parent = &tree;
  for (const auto& key : parent_keys) {
    parent = parent->Find(key);
    if (parent == nullptr || !parent->is_object()) return {};
  }
  std::vector<std::string> names;  // the object keeps its members in byte order
  for (const auto& [name, value] : parent->object) names.push_back(name);
  for (const std::string& name : names) {
    std::vector<std::string> sibling = parent_keys;
    sibling.push_back(name);
    // Each candidate is tried on a copy, so a reset that does not help leaves no trace in the
    // tree.
    JsonValue copy = tree;
    if (!ResetExact(copy, defaults, sibling)) continue;
    Attempt a = Try(copy, defaults);
    // A failed decoding carries no validation errors and would otherwise pass for a cleared one
    // below.
    if (a.decode_error) continue;
    // Only the error at this field has to go; errors elsewhere are left for later passes of
    // DecodeFile.
    bool cleared = std::none_of(a.errors.begin(), a.errors.end(),
                                [&](const core::ValidationError& e) { return e.field == field; });
    if (!cleared) continue;
    ResetExact(tree, defaults, sibling);
    std::string path;
    for (const auto& k : sibling) path += (path.empty() ? "" : ".") + k;
    return path;
  }
  return {};
}

core::Result<DecodedFile> SettingsFile::DecodeFile(std::string_view data,
                                                   const JsonValue& defaults) const {
  auto parsed = DecodeTree(data);
  if (!parsed) return core::Fail(core::Wrap(parsed.error(), "invalid JSON"));
  JsonValue tree = std::move(*parsed);
  if (!tree.is_object()) {
    return core::Fail(core::Error::New("the top-level JSON value is not an object"));
  }
  DecodedFile out;
  // The version must be read before migration, which overwrites it in the tree.
  out.version = FileVersion(tree);
  out.newer = out.version > core::kSettingsVersion;
  if (auto r = MigrateTree(tree, out.version, core::kSettingsVersion, SettingsMigrations()); !r) {
    return core::Fail(r.error());
  }
  // MigrateTree returns early for a newer tree, so the stamp is set here as well. A file of
  // version 5 is decoded as the current version, while out.version still says 5.
  tree.object["version"] = JsonValue::Number(std::to_string(core::kSettingsVersion));

  // One problem is repaired per pass and everything is then checked again, because a repair can
  // clear other errors or shift list positions.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Attempt a = Try(tree, defaults);
    if (a.decode_error) {
      auto mismatch = core::As<TreeTypeMismatch>(a.decode_error);
      // Without a path, or when ResetPath reports no success, another pass would meet the same
      // mismatch, so decoding ends with an error.
      if (mismatch && !mismatch->path.empty() &&
          ResetPath(tree, defaults, PathKeys(mismatch->path))) {
        out.reset.push_back(mismatch->path);
        continue;
      }
      return core::Fail(core::Wrap(a.decode_error, "invalid settings"));
    }
    if (a.errors.empty()) {
      out.settings = std::move(a.settings);
      return out;
    }
    const std::string& field = a.errors.front().field;
    if (auto dropped = DropAllowedCommand(tree, field)) {
      // The member within the entry: positions in the list shift as entries are left out.
      std::string_view member = std::string_view(field).substr(field.find(']') + 1);
      // From "automation.allowedCommands[2].args[1]" this leaves "args[1]"; an error on the entry
      // as a whole leaves nothing.
      if (member.starts_with('.')) member.remove_prefix(1);
      out.dropped_commands.push_back(
          fmt::format("{} ({}: {})", core::Quote(*dropped), member, a.errors.front().message));
      continue;
    }
    // Tried before the plain reset. It gives "" when the file holds the field itself, and
    // ResetPath then takes over.
    if (std::string sibling = ResetConflictingSibling(tree, defaults, field); !sibling.empty()) {
      out.reset.push_back(sibling);
      continue;
    }
    if (ResetPath(tree, defaults, PathKeys(field))) {
      out.reset.push_back(field);
      continue;
    }
    return core::Fail(core::Wrap(AsError(a.errors.front()), "invalid settings"));
  }
  return core::Fail(core::Error::New("invalid settings: too many invalid values"));
}

core::Result<LoadedSettings> SettingsFile::Load() const {
  core::Settings defaults = core::DefaultSettings(o_.default_dir);
  auto defaults_tree = ToTree(defaults);
  if (!defaults_tree) return core::Fail(core::Wrap(defaults_tree.error(), "config: encode defaults"));

  auto data = o_.source ? core::Result<std::string>(*o_.source)
                        : ReadFileLimited(o_.file, kSettingsFileLimit);
  if (!data) {
    // A missing file is a normal first start. Other read errors are returned instead of answered
    // with defaults, so an unreadable file is not taken for an absent one.
    if (platform::IsNotExist(data.error())) return LoadedSettings{std::move(defaults), true};
    return core::Fail(core::Wrap(data.error(), "config: read settings"));
  }
  // One stamp for every copy of this start.
  const std::string stamp = CopyStamp(o_.clock->Now());
  // With a source text the copy is made from that text, since the file may hold something else. A
  // failed copy is logged and loading goes on.
  auto copy = [&](const std::string& name, const char* failure) {
    auto r = o_.source ? platform::WriteFileAtomic(name, *o_.source, kFileMode)
                       : CopyFileAtomic(o_.file, name, kFileMode, kSettingsFileLimit);
    if (!r) {
      o_.logger.Warn(failure, {{"error", r.error()}});
    }
  };

  auto decoded = DecodeFile(*data, *defaults_tree);
  if (!decoded) {
    // The damaged text is set aside first, because both ways out of this branch ask the caller to
    // write the file.
    const std::string corrupt = o_.file + ".corrupt-" + stamp;
    copy(corrupt, "settings: cannot keep a copy of the corrupted file");
    const std::string backup = o_.file + ".bak";
    // The backup passes through the same migration and repair as the file. If it cannot be read or
    // decoded, control falls through to the defaults.
    if (auto bak = ReadFileLimited(backup, kSettingsFileLimit)) {
      if (auto restored = DecodeFile(*bak, *defaults_tree)) {
        o_.logger.Warn("settings: file is corrupted, restored the previous version",
                       {{"error", decoded.error()}, {"copy", corrupt}, {"restoredFrom", backup}});
        return LoadedSettings{std::move(restored->settings), true};
      }
    }
    o_.logger.Warn("settings: file is corrupted, starting with default settings",
                   {{"error", decoded.error()}, {"copy", corrupt}});
    return LoadedSettings{std::move(defaults), true};
  }

  // Settings taken from a source text are not yet in the file, so a write is due even when nothing
  // was repaired.
  LoadedSettings out{std::move(decoded->settings), o_.source.has_value()};
  if (!decoded->dropped_commands.empty()) {
    const std::string invalid = o_.file + ".invalid-" + stamp;
    copy(invalid, "settings: cannot keep a copy of the invalid file");
    std::string names;
    for (const std::string& d : decoded->dropped_commands) names += (names.empty() ? "" : "; ") + d;
    o_.logger.Warn("settings: refused allowed commands were left out, the others kept",
                   {{"commands", names}, {"copy", invalid}});
    out.must_write = true;
  }
  // Can follow the branch above in the same start. Both then use the same name, and the second
  // copy holds the same original text.
  if (!decoded->reset.empty()) {
    const std::string invalid = o_.file + ".invalid-" + stamp;
    copy(invalid, "settings: cannot keep a copy of the invalid file");
    o_.logger.Warn("settings: invalid values were reset to their defaults",
                   {{"fields", JoinPaths(decoded->reset)}, {"copy", invalid}});
    out.must_write = true;
  }
  if (decoded->newer) {
    // Named by version, not by time: version 5 gives "settings.json.v5.bak". The copy keeps the
    // settings this version ignores, which the coming write would leave out.
    const std::string newer = fmt::format("{}.v{}.bak", o_.file, decoded->version);
    copy(newer, "settings: cannot keep a copy of the newer settings file");
    o_.logger.Warn("settings: file written by a newer Dovrik version, unknown settings are ignored",
                   {{"fileVersion", decoded->version},
                    {"supported", core::kSettingsVersion},
                    {"copy", newer}});
    out.must_write = true;
  } else if (decoded->version != core::kSettingsVersion) {
    o_.logger.Info("settings: migrated", {{"from", decoded->version}, {"to", core::kSettingsVersion}});
    out.must_write = true;
  }
  return out;
}

core::Result<void> SettingsFile::Save(const core::Settings* previous, const core::Settings& s) const {
  // Encoding comes before any write, so a failure here leaves both the file and its backup as they
  // were.
  auto text = EncodeSettingsFile(s);
  if (!text) return core::Fail(core::Wrap(text.error(), "config: encode settings"));
  if (previous != nullptr) {
    // The backup is encoded from the previous settings in memory, not copied from the file. It is
    // written before the file is replaced, so the earlier settings are on disk when the new ones
    // go in; a failure here does not stop the save.
    if (auto old = EncodeSettingsFile(*previous)) {
      const std::string backup = o_.file + ".bak";
      if (auto r = WriteFileAtomic(backup, *old + "\n", kFileMode); !r) {
        o_.logger.Warn("settings: cannot write backup", {{"path", backup}, {"error", r.error()}});
      }
    }
  }
  if (auto r = WriteFileAtomic(o_.file, *text + "\n", kFileMode); !r) {
    return core::Fail(core::Wrap(r.error(), "config: save settings"));
  }
  return {};
}

}  // namespace dovrik::config
