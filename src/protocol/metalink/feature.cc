/*
 * Connects the metalink preparer to the engine: it fills the options from whichever dependencies
 * are present, registers the preparer as a hook and gives its Close to the feature handle, whose
 * closer shares ownership of it.
 */
#include "protocol/metalink/feature.h"

#include <memory>

#include "protocol/metalink/internal/preparer.h"
#include "store/normalize.h"
#include "store/store.h"

namespace dovrik::metalink {

core::Result<void> SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks& hooks,
                                feature::FeatureHandle& handle) {
  PreparerOptions options{
      .manager = deps.manager != nullptr ? &deps.manager->Tasks() : nullptr,
      .events = deps.manager != nullptr ? &deps.manager->Status().Events() : nullptr,
      .logger = deps.logger,  // the preparer names its own component
  };
  if (deps.env) options.env = *deps.env;
  if (deps.store != nullptr) {
    options.find_urls = [store = deps.store](const core::Context& ctx,
                                             const std::vector<std::string>& links)
        -> core::Result<std::vector<core::TaskID>> {
      auto found = store->Tasks().FindByURLs(ctx, links);
      if (!found) return core::Fail(found.error());
      std::vector<core::TaskID> ids;
      ids.reserve(links.size());
      for (const auto& l : links) {
        // The map is looked up by normalized URL, so the link is normalized first. An unknown link
        // gets an empty id, which keeps the result aligned with links: two links with only the
        // first known give {id, empty}.
        auto it = found->find(store::NormalizeURL(l));
        ids.push_back(it != found->end() ? it->second : core::TaskID());
      }
      return ids;
    };
  }
  auto preparer = std::make_shared<Preparer>(std::move(options));
  hooks.AddPreparer(preparer);
  handle.closer = [preparer] { return preparer->Close(); };
  return {};
}

}  // namespace dovrik::metalink
