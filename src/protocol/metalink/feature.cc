#include "protocol/metalink/feature.h"

#include <memory>

#include "protocol/metalink/internal/preparer.h"

namespace dovrik::metalink {

core::Error SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks& hooks,
                         feature::FeatureHandle& handle) {
  PreparerOptions options{
      .manager = deps.manager != nullptr ? &deps.manager->Tasks() : nullptr,
      .logger = deps.logger,  // the preparer names its own component
  };
  if (deps.env) options.env = *deps.env;
  auto preparer = std::make_shared<Preparer>(std::move(options));
  hooks.AddPreparer(preparer);
  handle.closer = [preparer] { return preparer->Close(); };
  return {};
}

}  // namespace dovrik::metalink
