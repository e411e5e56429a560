/*
 * Connects the importer to the daemon: the module gets the manager and a duplicate lookup over the
 * task store, and ParseLinks is offered as a service to other features.
 */
#include "importer/feature.h"

#include "importer/file_import.h"
#include "importer/internal/module.h"
#include "store/normalize.h"
#include "store/store.h"

namespace dovrik::importer {
namespace {

constexpr auto kLookupTimeout = std::chrono::seconds(5);

// Existing tasks by URL in one query of the store, under its own time-out; a failed lookup marks
// nothing.
LookupFunc StoreLookup(store::Store* store) {
  // Without a store the returned function is empty.
  if (store == nullptr) return {};
  return [store](const std::vector<std::string>& urls) {
    std::map<std::string, core::TaskID> out;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kLookupTimeout);
    auto found = store->Tasks().FindByURLs(ctx, urls);
    cancel();
    if (!found) return out;
    for (const auto& url : urls) {
      // Results are searched by normalised URL but returned under the caller's spelling, so two
      // spellings of one address can both map to the same task.
      if (auto it = found->find(store::NormalizeURL(url)); it != found->end()) {
        out.emplace(url, it->second);
      }
    }
    return out;
  };
}

}  // namespace

core::Result<void> SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks&,
                                feature::FeatureHandle& handle) {
  handle.module = NewModule(deps.manager, StoreLookup(deps.store));
  deps.Provide(feature::kImporterParse, core::ParseLinksFunc(ParseLinks));
  return {};
}

}  // namespace dovrik::importer
