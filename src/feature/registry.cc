/*
 * Keeps the table of features and takes them through their life. Register checks and stores them
 * by name, List gives a sorted copy, and SetupFeatures runs first the provide functions and then
 * the setups, in the order it is given. Each setup gets its own FeatureLife, and exceptions from
 * setups and closers are turned into errors. CloseFeatures later undoes the successful ones from
 * last to first.
 */
#include "feature/registry.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/errors.h"
#include "core/text.h"

namespace dovrik::feature {
namespace {

// The calls leading here, one frame a line; what a setup's exception is reported with. The frames
// are those of the catching thread: the throw site itself is gone once the stack unwound.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // One malloc'd block holds the array and its strings, so a single free below releases both; on
  // failure it is null and each frame prints as a question mark.
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names != nullptr ? names[i] : "?";
  }
  std::free(names);
  return out;
}

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// ---- the registry ----

core::Result<void> FeatureRegistry::Register(Feature feature) {
  // Trimming comes first, so " a " and "a" count as the same name and a name of blanks is refused
  // as empty.
  const std::string name(core::TrimSpace(feature.name));
  feature.name = name;
  if (name.empty()) return core::Fail(core::Error::New("registerFeature: empty feature name"));
  if (!feature.setup) {
    return core::Fail(
        core::Errorf("registerFeature: feature {} has no setup function", core::Quote(name)));
  }
  std::lock_guard lock(mu_);
  if (features_.contains(name)) {
    return core::Fail(
        core::Errorf("registerFeature: feature {} registered twice", core::Quote(name)));
  }
  features_[name] = std::move(feature);
  return {};
}

core::Result<void> FeatureRegistry::Register(std::string name, int order, SetupFunc setup,
                                             bool required) {
  return Register(Feature{
      .name = std::move(name), .order = order, .setup = std::move(setup), .required = required});
}

void FeatureRegistry::MustRegister(Feature feature) {
  if (auto done = Register(std::move(feature)); !done) {
    std::fprintf(stderr, "dovrik: %s\n", done.error().Message().c_str());
    // _Exit runs no destructors and need not flush the streams, so the message is flushed by hand.
    std::fflush(stderr);
    std::_Exit(2);
  }
}

void FeatureRegistry::MustRegister(std::string name, int order, SetupFunc setup, bool required) {
  MustRegister(Feature{
      .name = std::move(name), .order = order, .setup = std::move(setup), .required = required});
}

std::vector<Feature> FeatureRegistry::List() const {
  std::vector<Feature> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, f] : features_) out.push_back(f);
  }
  // Sorts the copy after the lock is released; features with equal order keep the order in which
  // features_ lists them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Feature& a, const Feature& b) { return a.order < b.order; });
  return out;
}

FeatureRegistry& Features() {
  // Made on first use, so static initializers in other files can register, and not deleted, so it
  // remains usable while the program exits.
  static FeatureRegistry* registry = new FeatureRegistry();
  return *registry;
}

// ---- setup and close ----

core::Result<void> SafeClose(const CloseFunc& closer) {
  if (!closer) return {};
  try {
    return closer();
  } catch (...) {
    return core::Fail(core::Errorf("close panicked: {}", ExceptionText(std::current_exception())));
  }
}

core::Result<FeatureHandle> RunSetup(const core::Context& ctx, Deps& deps, Registrar* registrar,
                                     const Feature& feature,
                                     const std::shared_ptr<FeatureLife>& life) {
  Hooks hooks(registrar, life);
  FeatureHandle handle;
  core::Result<void> done;
  try {
    // handle is filled by reference, so a setup that fails or throws halfway can leave its closer
    // there for the cleanup below.
    done = feature.setup(ctx, deps, hooks, handle);
  } catch (...) {
    done = core::Fail(core::Errorf("setup panicked: {}\n{}",
                                   ExceptionText(std::current_exception()), StackTrace()));
  }
  if (done) return handle;
  // The engine keeps what the feature registered; from now on those hooks answer "closed".
  life->Close();
  (void)SafeClose(handle.closer);
  return core::Fail(done.error());
}

core::Result<std::vector<ActiveFeature>> SetupFeatures(const core::Context& ctx, Deps& deps,
                                                       Registrar* registrar,
                                                       const std::vector<Feature>& features,
                                                       const core::Logger& logger) {
  // All provide calls precede the first setup, so a setup can use what a later feature provides.
  for (const Feature& feature : features) {
    if (feature.provide) feature.provide(deps);
  }
  std::vector<ActiveFeature> active;
  for (const Feature& feature : features) {
    auto life = std::make_shared<FeatureLife>(feature.name);
    auto handle = RunSetup(ctx, deps, registrar, feature, life);
    if (!handle) {
      if (feature.required) {
        // active holds just the features set up before this one; RunSetup has already closed the
        // failed one.
        if (auto closed = CloseFeatures(active, logger); !closed) {
          logger.Error("closing features after a failed start",
                       {core::Attr("error", closed.error())});
        }
        return core::Fail(core::Wrapf(handle.error(), "feature {}", feature.name));
      }
      logger.Error("feature disabled: setup failed",
                   {core::Attr("feature", feature.name), core::Attr("error", handle.error())});
      continue;
    }
    logger.Debug("feature ready", {core::Attr("feature", feature.name),
                                   core::Attr("routes", handle->module != nullptr)});
    active.push_back(ActiveFeature{.name = feature.name,
                                   .required = feature.required,
                                   .handle = std::move(*handle),
                                   .life = life});
  }
  return active;
}

core::Result<void> CloseFeatures(std::vector<ActiveFeature>& active, const core::Logger& logger) {
  std::vector<core::Error> errs;
  // Last set up, first closed, so a feature goes before those it could build on.
  for (auto it = active.rbegin(); it != active.rend(); ++it) {
    // Closing the life first waits out calls from the engine, so the closer does not tear down
    // state a hook is using.
    if (it->life) it->life->Close();
    auto closed = SafeClose(it->handle.closer);
    // A second CloseFeatures over the same list then finds no closer to run.
    it->handle.closer = nullptr;
    if (!closed) {
      logger.Warn("feature close failed",
                  {core::Attr("feature", it->name), core::Attr("error", closed.error())});
      // Collected rather than returned, so one failure does not keep the other features open.
      errs.push_back(core::Wrapf(closed.error(), "feature {}", it->name));
    }
  }
  if (errs.empty()) return {};
  return core::Fail(core::Join(std::move(errs)));
}

}  // namespace dovrik::feature
