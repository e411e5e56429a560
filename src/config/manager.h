// The settings manager: the single owner of a process's settings. It loads settings.json when it is
// made (with repair and migration, see settings_file.h), hands out the current settings as private
// copies, applies every change (a function run on a copy, a whole replacement, a JSON merge patch, a
// reset to the defaults), normalizes and validates each change before it is written and made current,
// and after each commit calls the hooks of the settings it changed (config/settings_hooks.h).
//
// Thread-safety: every method may be called from any thread. Reads take no lock: they load the
// current immutable snapshot. Changes are serialized by write_mu_, held across the file writes.
// Hooks run after write_mu_ is released, on the thread that committed, one commit after the other
// and never two at once (hooks_mu_ orders them; it is never held while a hook runs). A change
// returns once its hooks have run, so what it changed has been applied; a hook that commits a
// change itself gets it applied after it returns. A hook must be quick: one that has work to do on
// its own thread hands it the snapshot (Follow).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "config/settings_file.h"
#include "config/settings_hooks.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "core/settings.h"

namespace dovrik::config {

class Manager;
struct ManagerTesting;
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
Option WithChange(std::function<core::Result<void>(core::Settings&)> change);

// A hook's calls for a component that applies settings on its own thread: the channel holds at most
// one value, always the newest the hook was called with. cancel() ends the hook and closes the
// channel; later calls do nothing. Any thread may call it, while the manager exists (it lives for
// the whole process).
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
  friend Option WithChange(std::function<core::Result<void>(core::Settings&)> change);
  friend struct ManagerTesting;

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
  using Mutator = std::function<core::Result<void>(core::Settings&)>;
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

  // Calls fn with the new snapshot after every commit that changes a path of hook (every commit for
  // Hook::kEngine), from the next commit on. The returned function ends the watch: once it returns,
  // fn is not running and is never called again (called from fn itself, it returns at once). Later
  // calls do nothing.
  using HookFunc = std::function<void(const std::shared_ptr<const core::Settings>&)>;
  [[nodiscard]] std::function<void()> Watch(Hook hook, HookFunc fn);
  // Watch through a channel, for a component whose own thread applies the settings.
  Subscription Follow(Hook hook);

 private:
  Manager() = default;
  // Runs make on the current settings under write_mu_ and commits its result, then calls the hooks.
  core::Result<core::Settings> Change(
      const std::function<core::Result<core::Settings>(const core::Settings&)>& make);
  // Normalizes, validates, writes (backup of previous first) and stores s, and queues its hooks;
  // the caller holds write_mu_.
  core::Result<core::Settings> Commit(const core::Settings& previous, core::Settings s,
                                      uint64_t& seq);
  // Calls the hooks of every queued commit up to seq, unless another thread is at it.
  void RunHooks(uint64_t seq);
  void Unwatch(uint64_t id);
  // The loader and writer of the settings file with this manager's context.
  SettingsFile FileAccess() const;

  // Set at construction.
  Paths paths_;
  std::string file_;
  core::Logger logger_;
  std::string default_dir_;
  std::string home_;
  const core::Clock* clock_ = &core::SystemClock();
  std::optional<std::string> source_;                                // for Load only
  std::function<core::Result<void>(core::Settings&)> start_change_;  // for Load only

  std::mutex write_mu_;  // serializes every change; taken before hooks_mu_
  std::atomic<std::shared_ptr<const core::Settings>> cur_;  // never changed once stored

  struct Watcher {
    Hook hook;
    std::shared_ptr<const HookFunc> fn;
  };
  struct Committed {
    uint64_t seq;
    HookSet hooks;
    std::shared_ptr<const core::Settings> settings;
  };
  std::mutex hooks_mu_;  // guards the members below
  std::condition_variable hooks_cv_;
  std::map<uint64_t, Watcher> watchers_;
  uint64_t next_id_ = 1;
  std::deque<Committed> pending_;
  uint64_t committed_ = 0;   // the sequence number of the last commit
  uint64_t dispatched_ = 0;  // the last commit whose hooks have all run
  std::thread::id dispatcher_;  // the thread calling hooks; none when nobody is
  uint64_t running_ = 0;        // the watcher being called; 0 for none
};

// The copy of s that clients are shown: no remote password hash, and every absent list made empty.
core::Settings ClientView(const core::Settings& s);

}  // namespace dovrik::config
