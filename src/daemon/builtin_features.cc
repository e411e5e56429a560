#include "daemon/builtin_features.h"

#include "assistant/feature.h"
#include "automation/feature.h"
#include "desktop/feature.h"
#include "importer/feature.h"
#include "media/feature.h"
#include "organize/feature.h"
#include "plugin/feature.h"
#include "protocol/ftpdl/feature.h"
#include "protocol/metalink/feature.h"
#include "protocol/s3/feature.h"
#include "protocol/torrent/feature.h"
#include "protocol/webdav/feature.h"
#include "remotefiles/feature.h"
#include "updater/feature.h"

namespace dovrik::daemon {

// Features are set up in the order of their kFeatureOrder; where their preparers and finalizers
// run among the others' is the table in feature/stage_orders.h.
void RegisterBuiltinFeatures(feature::FeatureRegistry& registry) {
  registry.MustRegister("ftp", ftpdl::kFeatureOrder, ftpdl::SetupFeature);
  registry.MustRegister("sftp", remotefiles::kFeatureOrder, remotefiles::SetupFeature);
  registry.MustRegister("torrent", torrent::kFeatureOrder, torrent::SetupFeature);
  registry.MustRegister("importer", importer::kFeatureOrder, importer::SetupFeature);
  registry.MustRegister("media", media::kFeatureOrder, media::SetupFeature);
  registry.MustRegister("plugin", plugin::kFeatureOrder, plugin::SetupFeature);
  registry.MustRegister("s3", s3::kFeatureOrder, s3::SetupFeature);
  registry.MustRegister("webdav", webdav::kFeatureOrder, webdav::SetupFeature);
  registry.MustRegister("metalink", metalink::kFeatureOrder, metalink::SetupFeature);
  registry.MustRegister("automation", automation::kFeatureOrder, automation::SetupFeature);
  registry.MustRegister("organize", organize::kFeatureOrder, organize::SetupFeature);
  registry.MustRegister("assistant", assistant::kFeatureOrder, assistant::SetupFeature);
  registry.MustRegister({.name = "osint",
                         .order = desktop::kFeatureOrder,
                         .setup = desktop::SetupFeature,
                         .provide = desktop::ProvideActions});
  registry.MustRegister("updater", updater::kFeatureOrder, updater::SetupFeature);
}

}  // namespace dovrik::daemon
