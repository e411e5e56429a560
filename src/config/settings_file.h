// settings.json: reading it once at start (migration of older versions, acceptance of newer ones,
// member-by-member repair of invalid values, set-aside copies of damaged files, the backup as a
// fallback) and writing it with its backup on every change. Used by the settings manager, which
// serializes every Save under its write lock; Load runs before the manager is shared. The helpers
// below touch only their arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "config/json_tree.h"
#include "core/log.h"
#include "core/settings.h"

namespace dovrik::config {

struct LoadedSettings {
  core::Settings settings;
  bool must_write = false;  // first start, migration, repair, restore or a newer file
};

// What decoding a file found.
struct DecodedFile {
  int64_t version = 0;  // the file's own version
  bool newer = false;   // above the current version
  std::vector<std::string> reset;  // member paths reset to their defaults, in order
  // Entries of automation.allowedCommands left out, each as "\"<id>\" (<member>: <message>)",
  // the member within the entry ("args[1]").
  std::vector<std::string> dropped_commands;
  core::Settings settings;
};

// One migration step: from a version to the next.
struct MigrationStep {
  int64_t from;
  std::string name;
  std::function<core::Result<void>(JsonValue&)> apply;
};

// The steps from version 0 and 1 to the current version 2.
const std::vector<MigrationStep>& SettingsMigrations();

class SettingsFile {
 public:
  struct Options {
    std::string file;         // settings.json
    core::Logger logger;      // warnings and information records
    std::string default_dir;  // for DefaultSettings
    std::string home;         // for normalization
    const core::Clock* clock = &core::SystemClock();  // the copies' time stamps
    // Read in place of the file's content when set; the file is then to be written from it, and
    // the copies of a damaged or newer text are made of it.
    std::optional<std::string> source;
  };
  explicit SettingsFile(Options options) : o_(std::move(options)) {}

  // Reads the file as the start of a manager does. Errors: "config: encode defaults: ...", "config:
  // read settings: ..." (a file above 16 MiB included); a damaged file is no error.
  [[nodiscard]] core::Result<LoadedSettings> Load() const;

  // Decodes a file's bytes against the defaults tree, resetting what cannot be decoded or validated,
  // at most 129 attempts. Errors: "invalid JSON: ...", "the top-level JSON value is not an object",
  // migration errors, "invalid settings: ...", "invalid settings: too many invalid values".
  [[nodiscard]] core::Result<DecodedFile> DecodeFile(std::string_view data,
                                                     const JsonValue& defaults) const;

  // Writes previous (when given) to settings.json.bak, then s to the file, both 0600. A failed backup
  // is only a warning. Errors: "config: encode settings: ...", "config: save settings: ...".
  [[nodiscard]] core::Result<void> Save(const core::Settings* previous, const core::Settings& s) const;

  // When the validation error at field names a member the file does not hold, resets the one member
  // beside it (in ascending name order) whose reset clears that error; returns its path or "".
  std::string ResetConflictingSibling(JsonValue& tree, const JsonValue& defaults,
                                      const std::string& field) const;

 private:
  // Decodes, normalizes and validates the file tree laid over the defaults.
  struct Attempt {
    core::Error decode_error;                   // decoding failed
    std::vector<core::ValidationError> errors;  // validation errors of the decoded value
    core::Settings settings;
  };
  Attempt Try(const JsonValue& tree, const JsonValue& defaults) const;

  Options o_;
};

// The file version of a tree: a non-negative whole number literal at "version", else 0.
int64_t FileVersion(const JsonValue& tree);

// Brings tree from version from to version to; nothing for a newer tree. Errors: "migrate settings
// v<N> -> v<N+1> (<name>): ...", "no settings migration from version <N>".
[[nodiscard]] core::Result<void> MigrateTree(JsonValue& tree, int64_t from, int64_t to,
                                             const std::vector<MigrationStep>& steps);

// The step from version 1: general.theme "system" becomes "light".
core::Result<void> MigrateThemeSystemToLight(JsonValue& tree);

// The "<stamp>" of the copies' names: UTC, yyyymmddThhmmssZ.
std::string CopyStamp(core::Time t);

}  // namespace dovrik::config
