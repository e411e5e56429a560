// The plugin manifest: plugin.json of a plugin folder, read strictly and validated, the plugin id
// and permission rules, the safe resolution of the entry file inside the folder, and the minimum
// daemon version. The host reads every candidate folder with LoadManifest when it scans the plugins
// folder; the other plugin files read the permissions and the interpreter of the result. All
// functions are free of shared state (the patterns are built once and read-only) and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "plugin/json_node.h"

namespace dovrik::plugin {

// The key of the running system in an entry object.
inline constexpr std::string_view kOSKey = "linux";

// The entry path, for every system (all) or per system; paths are relative to the plugin folder.
struct Entry {
  std::string all;
  std::string windows;
  std::string linux_path;
  std::string darwin;

  // all when set, else the member of os_key ("windows", "linux", "darwin"), else "".
  std::string For(std::string_view os_key) const;
};

// A string fills all; an object with only "windows", "linux" and "darwin" fills those; null leaves
// the entry empty. Anything else: "entry must be a path or {"windows","linux","darwin"}: <cause>".
core::Result<void> Assign(const JsonNode& node, Entry& out, DecodeMode mode);
// The entry's JSON text: all as a string, else an object of the members that are set.
std::string EntryJson(const Entry& entry);

struct Manifest {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string homepage;
  std::string license;
  Entry entry;
  std::string interpreter;
  std::vector<std::string> permissions;
  std::string min_app_version;
  std::string schema;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("version", version);
    v("description", description);
    v("author", author);
    v("homepage", homepage);
    v("license", license);
    v("entry", entry);
    v("interpreter", interpreter);
    v("permissions", permissions);
    v("minAppVersion", min_app_version);
    v("$schema", schema);
  }

  // Whether permissions holds exactly name.
  bool HasPermission(std::string_view name) const;
};

// The manifest as JSON, members in order; empty optional texts left out.
std::string ManifestJson(const Manifest& m);

struct LoadedManifest {
  // Present once the JSON was decoded, also when a later check failed.
  std::optional<Manifest> manifest;
  std::string entry_path;  // absolute and link-free; set only on success
  core::Error err;
};

// Reads and checks <dir>/plugin.json (dir absolute). Anything but a regular file of that name is
// refused before reading, without blocking (a FIFO would otherwise hang the scan). Errors are the
// texts a user sees in the plugin list: "plugin.json is too large", "invalid plugin.json: <why>",
// "invalid plugin.json: trailing data", Validate's, "id \"x\" does not match the directory name
// \"y\"", ResolveEntry's, or the system's open and read failures.
LoadedManifest LoadManifest(const std::string& dir);

// The field rules in their fixed order; the first failure.
core::Result<void> Validate(const Manifest& m);
bool ValidID(std::string_view id);
core::Result<void> ValidatePermission(std::string_view permission);
// The scheme a "protocol:<scheme>" permission names, else "".
std::string_view ProtocolScheme(std::string_view permission);
core::Result<void> TextField(std::string_view name, std::string_view value, bool required,
                             size_t max);
// The absolute, link-free path of the entry file path inside dir.
core::Result<std::string> ResolveEntry(const std::string& dir, const std::string& path);

// The cut rule of plugin texts: at most max bytes ending on a character boundary, then "…".
std::string ClipText(std::string_view text, size_t max);

struct Semver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::vector<std::string> pre;
};
// Trims, drops one leading "v" and reads a SemVer 2.0.0 version; none when it is not one.
std::optional<Semver> ParseSemver(std::string_view text);
// -1, 0 or 1 by SemVer precedence.
int CompareSemver(const Semver& a, const Semver& b);
// min empty, or running not a version: passes. Pre-release parts count on neither side. Error:
// "requires Dovrik <min> or later (running <running>)".
core::Result<void> CheckAppVersion(std::string_view min, std::string_view running);

}  // namespace dovrik::plugin
