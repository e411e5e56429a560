// The settings manager: the single owner of a process's settings. It loads settings.json when it is
// made (with repair and migration, see settings_file.h), hands out the current settings as private
// copies, applies every change (a function run on a copy, a whole replacement, a JSON merge patch, a
// reset to the defaults), normalizes and validates each change before it is written and made current,
// and tells subscribers of every committed change.
//
// Thread-safety: every method may be called from any thread. Reads take no lock: they copy the
// current immutable snapshot. Changes are serialized by write_mu_, which is held across the file
// writes and the publication; subs_mu_ guards the subscribers and is always taken after write_mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "config/settings_file.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "core/settings.h"

namespace dovrik::config {

class Manager;
// Applied to a new manager by Load, in the order given.
using Option = std::function<void(Manager&)>;

// The logger of the manager's warnings and information records; by default the process-wide
// default logger (core::DefaultLogger).
Option WithLogger(core::Logger logger);
// The folder DefaultSettings receives; an empty one is ignored.
Option WithDefaultDownloadDir(std::string dir);
// The clock of the copies' time stamps (tests); the system clock by default.
Option WithClock(const core::Clock* clock);
// The home folder used by normalization; the user's home folder by default.
Option WithHome(std::string home);
// The settings text Load starts from in place of the file's, which it then writes.
Option WithSource(std::string text);
// A change Load applies to the settings it read before they become current and are written, so
// that the file is written once (an error of the change, or a validation error of its result, fails
// Load, and so does the write then).
Option WithChange(std::function<core::Error(core::Settings&)> change);

// A subscription: the channel holds at most one value, always the newest committed one. cancel()
// removes the subscriber and closes the channel; later calls do nothing. Any thread may call it, while
// the manager exists (it lives for the whole process).
struct Subscription {
  std::shared_ptr<core::Channel<core::Settings>> channel;
  std::function<void()> cancel;
};

class Manager {
 public:
  friend Option WithLogger(core::Logger logger);
  friend Option WithDefaultDownloadDir(std::string dir);
  friend Option WithClock(const core::Clock* clock);
  friend Option WithHome(std::string home);
  friend Option WithSource(std::string text);
  friend Option WithChange(std::function<core::Error(core::Settings&)> change);

  // Makes a manager with the settings of paths' settings file loaded. Errors: "config: empty
  // configuration directory", "config: invalid default settings: ...", "config: create <dir>: ...",
  // "config: encode defaults: ...", "config: read settings: ...". A file that cannot be written at
  // start is only a warning, unless WithChange was given ("config: save settings: ...").
  [[nodiscard]] static core::Result<std::unique_ptr<Manager>> Load(const Paths& paths,
                                                                  std::vector<Option> options = {});

  // The settings file's full name.
  const std::string& Path() const { return file_; }
  // DefaultSettings for the manager's default download folder, as that function gives it.
  core::Settings Defaults() const;
  // A private copy of the current settings.
  core::Settings Get() const;
  // The current settings without a copy, for readers on a hot path; the snapshot never changes.
  std::shared_ptr<const core::Settings> Current() const { return cur_.load(); }

  // Runs mutate on a copy and commits the result, even when mutate changed nothing. mutate's error is
  // returned unchanged and nothing happens. Errors of a commit: the first ValidationError, "config:
  // save settings: ...". Results are private copies of what became current.
  using Mutator = std::function<core::Error(core::Settings&)>;
  [[nodiscard]] core::Result<core::Settings> Update(const Mutator& mutate);
  // Commits s whole, keeping the current remote password hash and certificate fingerprint.
  [[nodiscard]] core::Result<core::Settings> Replace(const core::Settings& s);
  // Applies an RFC 7386 merge patch. Refusals are ValidationErrors: "body" ("settings patch too
  // large", "invalid JSON: ...", "a settings patch must be a JSON object", "invalid settings: ..."),
  // the path of an undefined member ("unknown setting"), the path of a type mismatch ("expected a
  // JSON <type>, got <kind>"). Keeps the remote password hash and certificate fingerprint.
  [[nodiscard]] core::Result<core::Settings> PatchJSON(std::string_view patch);
  // Resets one top-level section (its JSON name) or, for an empty name, everything but ui. Keeps the
  // remote password hash, the certificate fingerprint and general.firstRunDone. An unknown section:
  // a ValidationError of field "section", "unknown settings section \"<name>\"".
  [[nodiscard]] core::Result<core::Settings> Reset(std::string_view section);

  // Follows committed changes; a new subscriber gets only changes committed after it subscribed.
  Subscription Subscribe();

 private:
  Manager() = default;
  // Normalizes, validates, writes (backup of previous first), stores and publishes s; the caller
  // holds write_mu_.
  core::Result<core::Settings> Commit(const core::Settings& previous, core::Settings s);
  void Publish(const core::Settings& s);
  // The loader and writer of the settings file with this manager's context.
  SettingsFile FileAccess() const;

  // Set at construction.
  Paths paths_;
  std::string file_;
  core::Logger logger_;
  std::string default_dir_;
  std::string home_;
  const core::Clock* clock_ = &core::SystemClock();
  std::optional<std::string> source_;                          // for Load only
  std::function<core::Error(core::Settings&)> start_change_;  // for Load only

  std::mutex write_mu_;  // serializes every change; taken before subs_mu_
  std::atomic<std::shared_ptr<const core::Settings>> cur_;  // never changed once stored

  std::mutex subs_mu_;  // guards subs_, next_id_
  std::map<uint64_t, std::shared_ptr<core::Channel<core::Settings>>> subs_;
  uint64_t next_id_ = 0;
};

// The copy of s that clients are shown: no remote password hash, and every absent list made empty.
core::Settings ClientView(const core::Settings& s);

}  // namespace dovrik::config
