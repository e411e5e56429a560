#include "protocol/metalink/feature.h"

#include <memory>

#include "protocol/metalink/internal/preparer.h"
#include "store/store.h"

namespace dovrik::metalink {

core::Error SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks& hooks,
                         feature::FeatureHandle& handle) {
  PreparerOptions options{
      .manager = deps.manager != nullptr ? &deps.manager->Tasks() : nullptr,
      .events = deps.manager != nullptr ? &deps.manager->Status().Events() : nullptr,
      .logger = deps.logger,  // the preparer names its own component
  };
  if (deps.env) options.env = *deps.env;
  if (deps.store != nullptr) {
    options.find_url = [store = deps.store](const core::Context& ctx,
                                            const std::string& url) -> core::Result<core::TaskID> {
      auto ids = store->Tasks().FindByURL(ctx, url);
      if (!ids) return core::Fail(ids.error());
      return ids->empty() ? core::TaskID() : ids->front();
    };
  }
  auto preparer = std::make_shared<Preparer>(std::move(options));
  hooks.AddPreparer(preparer);
  handle.closer = [preparer] { return preparer->Close(); };
  return {};
}

}  // namespace dovrik::metalink
