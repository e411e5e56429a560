// The plugin host: the one object through which the daemon knows its plugins. It scans the plugins
// folder into a registry of one Instance per plugin folder (at most 256), works out from the
// settings which plugins are enabled and which permissions each holds (read afresh for every
// decision, never cached), applies settings changes to running plugins, and serves the plugin
// routes (list, enable, disable, permissions, reload, log).
//
// The enabling and the permissions are its Policy (plugin/policy.h), the roles the engine calls its
// EngineRoles (plugin/roles.h).
//
// Thread-safe. Lock order: reload_mu_ before mu_; mu_ guards the registry, closed_ and the
// watchers and is held only for map reads, writes and swaps, never while calling the settings
// functions, an instance or a process. The roles' own mutex is never held with mu_. Instances are
// locked only briefly and never while mu_ is held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiutil/http.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/events.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/thread_group.h"
#include "plugin/internal/config.h"
#include "plugin/internal/instance.h"
#include "plugin/internal/policy.h"
#include "plugin/internal/resolvers.h"
#include "plugin/internal/roles.h"

namespace dovrik::plugin {

// At most this many plugins are registered.
inline constexpr size_t kMaxPlugins = 256;

struct HostOptions {
  std::string dir;       // empty: the settings' plugins.dir, else <data_dir>/plugins
  std::string data_dir;  // absolute; holds plugins-data/<id>
  std::function<core::Settings()> settings;
  // Applies a change to the stored settings (validated, saved, published); absent: no changes.
  std::function<core::Result<void>(const std::function<core::Result<void>(core::Settings&)>&)>
      update_settings;
  std::optional<core::Logger> logger;
  std::string app_version;
  std::function<void(const core::Notification&)> notify;
  // Seams: the tunables, the clock of crash windows, back-off and notification minutes, and the
  // daemon environment plugins draw from (PATH included).
  Config config;
  const core::Clock* clock = &core::SystemClock();
  std::optional<std::vector<std::string>> environ;
  // Runs once a started process has answered its initialize, before it becomes current: a test
  // holds it there to see the process end in between.
  std::function<void(Process&)> after_initialize;
};

struct Provides {
  std::vector<std::string> schemes;
  bool resolvers = false;
  bool post_process = false;
  template <class V>
  void Fields(V& v) {
    v("schemes", schemes);
    v("resolvers", resolvers);
    v("postProcess", post_process);
  }
};

struct PluginInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::vector<std::string> permissions;
  std::vector<std::string> granted;
  bool enabled = false;
  bool running = false;
  std::string error;
  Provides provides;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("version", version);
    v("description", description);
    v("author", author, core::kOmitEmpty);
    v("permissions", permissions);
    v("granted", granted);
    v("enabled", enabled);
    v("running", running);
    v("error", error, core::kOmitEmpty);
    v("provides", provides);
  }
};

class Host : public apiutil::Module, public std::enable_shared_from_this<Host> {
 public:
  // Errors: "plugin: HostOptions.Settings is required", "plugin: HostOptions.DataDir must be an
  // absolute path", "plugin: cannot create <dir>: <cause>".
  [[nodiscard]] static core::Result<std::shared_ptr<Host>> New(HostOptions options);
  ~Host() override;

  const std::string& Dir() const { return dir_; }
  // Every plugin, sorted by id.
  std::vector<PluginInfo> List() const;
  // Which plugins are enabled and what each may do.
  const plugin::Policy& Policy() const { return policy_; }
  // Applies the current settings to the instances; waits for the stops it starts.
  void Reconcile();
  // Runs Reconcile for every value received until cancel (which closes the channel) is called by
  // Close.
  void Watch(std::shared_ptr<core::Channel<core::Settings>> channel, std::function<void()> cancel);
  // Rescans the folder; the new list. Error: core::ErrClosed after Close.
  [[nodiscard]] core::Result<std::vector<PluginInfo>> Reload();
  // The ring log, oldest first; none when it is empty.
  [[nodiscard]] core::Result<std::optional<std::vector<std::string>>> Log(const std::string& id);
  // Stops everything; later calls do nothing.
  core::Result<void> Close();

  void RegisterRoutes(apiutil::Router& router) override;

  // The downloaders, preparer and finalizer the engine calls.
  EngineRoles& Roles() { return roles_; }

  // For the instances and the plugin roles.
  std::shared_ptr<Instance> Get(const std::string& id) const;
  std::vector<std::string> IDs() const;
  std::vector<std::shared_ptr<Instance>> Sorted() const;
  [[nodiscard]] core::Result<std::shared_ptr<Instance>> Lookup(const std::string& id) const;
  bool IsClosed() const;
  const Config& Tunables() const { return options_.config; }
  const core::Clock& Clock() const { return *options_.clock; }
  const core::Logger& Logger() const { return logger_; }
  const HostOptions& Options() const { return options_; }
  core::ThreadGroup& Threads() { return threads_; }

 private:
  explicit Host(HostOptions options);
  std::map<std::string, std::shared_ptr<Instance>> Scan();
  void RetireAll(const std::map<std::string, std::shared_ptr<Instance>>& registry);
  PluginInfo Info(const Instance& inst) const;

  // Set at construction.
  HostOptions options_;
  std::string dir_;
  core::Logger logger_;
  core::ThreadGroup threads_;  // process threads and watchers; waited for by the destructor
  plugin::Policy policy_{*this};
  EngineRoles roles_{*this};

  std::mutex reload_mu_;   // serializes Reload and Close; taken before mu_
  mutable std::mutex mu_;  // guards the members below
  std::map<std::string, std::shared_ptr<Instance>> plugins_;
  bool closed_ = false;
  std::vector<std::function<void()>> unwatch_;
};

}  // namespace dovrik::plugin
