#include "daemon/feature_setups.h"

#include <memory>

#include "engine/engine.h"
#include "protocol/metalink/preparer.h"

namespace dovrik::daemon {

core::Error SetupMetalink(const core::Context&, Deps& deps, Hooks& hooks, FeatureHandle& handle) {
  metalink::PreparerOptions options{
      .manager = deps.engine,
      .logger = std::make_shared<core::Logger>(
          deps.logger.With({core::Attr("component", std::string("metalink"))})),
  };
  if (deps.env) options.env = *deps.env;
  auto preparer = std::make_shared<metalink::Preparer>(std::move(options));
  hooks.AddPreparer(preparer);
  handle.closer = [preparer] { return preparer->Close(); };
  return {};
}

void RegisterBuiltinFeatures(FeatureRegistry& registry) {
  registry.MustRegister("metalink", kMetalinkFeatureOrder, SetupMetalink);
}

}  // namespace dovrik::daemon
