// The feature registry: the daemon's optional modules (FTP, SFTP, BitTorrent, media, ...) each
// register once, before the command line runs, as a named Feature with an order and a setup. At
// start-up the daemon sets them up in order (order, then name), each with the same service
// container Deps and a Hooks object of its own through which it plugs downloaders, preparers,
// finalizers and the trash handler into the engine. A setup that fails, or throws, disables only
// that feature ("feature disabled: setup failed"); a required one fails the start-up. At shutdown
// the active features close in reverse order.
//
// Hooks live on with the engine, which has no removal: the engine holds each one through a guard
// that shares the feature's life. Once the feature is closed (a failed setup, or shutdown) the
// guard answers core::ErrFeatureNotAvailable ("feature <name> is closed") without calling into the
// feature, and its closer waits for calls already inside the feature to return.
//
// Thread-safety: the registry and Deps' named services are guarded by their own mutexes; setups
// run one after another on the start-up's thread.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiutil/http.h"
#include "config/paths.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/log.h"
#include "core/services.h"
#include "daemon/tool_switch.h"

namespace dovrik::config {
class Manager;
}
namespace dovrik::store {
class Store;
}
namespace dovrik::security {
class Vault;
class CredentialStore;
}  // namespace dovrik::security
namespace dovrik::netx {
class Factory;
class Monitor;
}  // namespace dovrik::netx
namespace dovrik::bandwidth {
class Manager;
}
namespace dovrik::engine {
class Engine;
}

namespace dovrik::daemon {

using CloseFunc = std::function<core::Result<void>()>;

// What a setup gives back: the API routes it mounts and what stops it; either may be absent.
struct FeatureHandle {
  std::shared_ptr<apiutil::Module> module;
  CloseFunc closer;
};

// The service container every setup receives. Filled by the start-up and read-only afterwards,
// but the named services.
struct Deps {
  // The daemon's run context: it ends at shutdown right after the features closed.
  core::Context ctx = core::Context::Background();
  config::Paths paths;
  config::Manager* settings = nullptr;
  store::Store* store = nullptr;
  // Shared with the engine and every feature.
  core::Env* env = nullptr;
  // The Env's tool locator: Replace installs another one for the engine and every feature.
  std::shared_ptr<ToolSwitch> tools;
  engine::Engine* engine = nullptr;
  std::shared_ptr<security::Vault> vault;
  std::shared_ptr<security::CredentialStore> creds;
  std::shared_ptr<netx::Factory> net;
  netx::Monitor* monitor = nullptr;
  std::shared_ptr<bandwidth::Manager> limits;
  core::Logger logger;
  std::string version;
  std::shared_ptr<core::Downloader> http;  // the built-in HTTP downloader
  std::function<void()> request_stop;

  // Stores value under name, replacing an earlier one.
  void Provide(const std::string& name, std::any value);
  // The value under name, if any.
  std::optional<std::any> Lookup(const std::string& name) const;

 private:
  mutable std::mutex services_mu_;  // guards services_
  std::map<std::string, std::any> services_;
};

// The named service of type T, or none: a missing one is logged at info "service not available:
// <text>", one of another type at error "service has an unexpected type: <text>", with service
// (and type). The caller then runs without the dependent detail.
template <class T>
std::optional<T> LookupService(const Deps& deps, const std::string& name,
                               const core::Logger& logger, std::string_view text) {
  auto found = deps.Lookup(name);
  if (!found) {
    logger.Info(std::string("service not available: ").append(text),
                {core::Attr("service", name)});
    return std::nullopt;
  }
  if (const T* value = std::any_cast<T>(&*found)) return *value;
  logger.Error(std::string("service has an unexpected type: ").append(text),
               {core::Attr("service", name), core::Attr("type", found->type().name())});
  return std::nullopt;
}

// The life of one feature as its hooks see it; shared by the guards the engine holds.
class FeatureLife;

// Registration with the engine on behalf of one feature; every hook goes in behind a guard tied to
// the feature's life. Copyable; a feature may keep it and register later.
class Hooks {
 public:
  Hooks(engine::Engine* engine, std::shared_ptr<FeatureLife> life);

  void RegisterDownloader(std::shared_ptr<core::Downloader> downloader);
  void AddPreparer(std::shared_ptr<core::Preparer> preparer);
  void AddFinalizer(std::shared_ptr<core::Finalizer> finalizer);
  using TrashFunc = std::function<core::Result<void>(
      const core::Context& ctx, const std::vector<std::string>& paths, const core::Task& task)>;
  void SetTrashHandler(TrashFunc handler);

  // The guarded forms, as the engine receives them.
  std::shared_ptr<core::Downloader> Guard(std::shared_ptr<core::Downloader> downloader) const;
  std::shared_ptr<core::Preparer> Guard(std::shared_ptr<core::Preparer> preparer) const;
  std::shared_ptr<core::Finalizer> Guard(std::shared_ptr<core::Finalizer> finalizer) const;
  TrashFunc Guard(TrashFunc handler) const;

 private:
  engine::Engine* engine_;
  std::shared_ptr<FeatureLife> life_;
};

// A setup fills handle as it builds the feature (so that a failure after the closer exists can
// still close it) and returns its failure.
using SetupFunc = std::function<core::Error(const core::Context& ctx, Deps& deps, Hooks& hooks,
                                            FeatureHandle& handle)>;

struct Feature {
  std::string name;
  int order = 0;  // lower sets up earlier
  SetupFunc setup;
  bool required = false;  // a failure fails the start-up
};

struct ActiveFeature {
  std::string name;
  bool required = false;
  FeatureHandle handle;
  std::shared_ptr<FeatureLife> life;
};

class FeatureRegistry {
 public:
  // Adds a feature under its trimmed name. Errors: "registerFeature: empty feature name",
  // "registerFeature: feature \"<name>\" has no setup function", "registerFeature: feature
  // \"<name>\" registered twice".
  [[nodiscard]] core::Result<void> Register(std::string name, int order, SetupFunc setup,
                                            bool required = false);
  // Register, ending the program on a refusal ("dovrik: registerFeature: ...", status 2): a
  // programming error, caught before any command runs.
  void MustRegister(std::string name, int order, SetupFunc setup, bool required = false);
  // Every feature by order, then name in byte order.
  std::vector<Feature> List() const;

 private:
  mutable std::mutex mu_;  // guards features_
  std::map<std::string, Feature> features_;
};

// The process-wide registry that the program fills before the command line runs.
FeatureRegistry& Features();

// One setup, shielded: an exception becomes "setup panicked: <what>\n<stack>". A failed setup's
// closer runs once (its error ignored) and its hooks are closed, so a half-built feature never
// stays open.
[[nodiscard]] core::Result<FeatureHandle> RunSetup(const core::Context& ctx, Deps& deps,
                                                   const Feature& feature,
                                                   const std::shared_ptr<FeatureLife>& life);

// Sets up the features in the given order. An optional one that fails is logged at error
// "feature disabled: setup failed" (feature, error) and skipped; a required one closes those
// already active and fails with "feature <name>: <cause>".
[[nodiscard]] core::Result<std::vector<ActiveFeature>> SetupFeatures(
    const core::Context& ctx, Deps& deps, const std::vector<Feature>& features,
    const core::Logger& logger);

// Closes the features from last to first, each closer whatever the others did; a failure is logged
// at warn "feature close failed" and collected as "feature <name>: <cause>"; the result joins them.
[[nodiscard]] core::Result<void> CloseFeatures(std::vector<ActiveFeature>& active,
                                               const core::Logger& logger);

// Calls closer; an exception becomes "close panicked: <what>".
[[nodiscard]] core::Result<void> SafeClose(const CloseFunc& closer);

}  // namespace dovrik::daemon
