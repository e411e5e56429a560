// The feature registry: the daemon's optional modules (FTP, SFTP, BitTorrent, media, ...) each
// register once, before the command line runs, as a named Feature with an order and a setup. At
// start-up the daemon sets them up in order (order, then name), each with the same container Deps
// and a Hooks object of its own through which it plugs downloaders, preparers, finalizers and the
// trash handler into the engine. A setup that fails, or throws, disables only that feature
// ("feature disabled: setup failed"); a required one fails the start-up. At shutdown the active
// features close in reverse order.
//
// Thread-safety: the registry is guarded by its mutex; setups and closes run one after another on
// the daemon's start-up and shutdown thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "feature/deps.h"
#include "feature/hooks.h"

namespace dovrik::feature {

// A setup fills handle as it builds the feature (so that a failure after the closer exists can
// still close it) and returns its failure.
using SetupFunc = std::function<core::Result<void>(const core::Context& ctx, Deps& deps,
                                                   Hooks& hooks, FeatureHandle& handle)>;
// Fills the members of Deps that a feature offers every setup whatever the orders (the desktop's
// actions). It keeps no state, so that it cannot fail.
using ProvideFunc = std::function<void(Deps& deps)>;

struct Feature {
  std::string name;
  int order = 0;  // lower sets up earlier
  SetupFunc setup;
  bool required = false;  // a failure fails the start-up
  ProvideFunc provide;    // may be empty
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
  [[nodiscard]] core::Result<void> Register(Feature feature);
  [[nodiscard]] core::Result<void> Register(std::string name, int order, SetupFunc setup,
                                            bool required = false);
  // Register, ending the program on a refusal ("dovrik: registerFeature: ...", status 2): a
  // programming error, caught before any command runs.
  void MustRegister(Feature feature);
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
                                                   Registrar* registrar, const Feature& feature,
                                                   const std::shared_ptr<FeatureLife>& life);

// Runs every feature's provide, then sets up the features in the given order. An optional one
// that fails is logged at error "feature disabled: setup failed" (feature, error) and skipped; a
// required one closes those already active and fails with "feature <name>: <cause>".
[[nodiscard]] core::Result<std::vector<ActiveFeature>> SetupFeatures(
    const core::Context& ctx, Deps& deps, Registrar* registrar,
    const std::vector<Feature>& features, const core::Logger& logger);

// Closes the features from last to first, each closer whatever the others did; a failure is logged
// at warn "feature close failed" and collected as "feature <name>: <cause>"; the result joins them.
[[nodiscard]] core::Result<void> CloseFeatures(std::vector<ActiveFeature>& active,
                                               const core::Logger& logger);

// Calls closer; an exception becomes "close panicked: <what>".
[[nodiscard]] core::Result<void> SafeClose(const CloseFunc& closer);

}  // namespace dovrik::feature
