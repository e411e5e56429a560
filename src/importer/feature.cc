#include "importer/feature.h"

#include "importer/file_import.h"

namespace dovrik::importer {

core::Error SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks&,
                         feature::FeatureHandle&) {
  deps.Provide(feature::kImporterParse, core::ParseLinksFunc(ParseLinks));
  return {};
}

}  // namespace dovrik::importer
