#include "daemon/builtin_features.h"

#include "automation/feature.h"
#include "media/feature.h"
#include "osint/feature.h"
#include "plugin/feature.h"
#include "protocol/ftpdl/feature.h"
#include "protocol/metalink/feature.h"
#include "protocol/s3/feature.h"
#include "protocol/torrent/feature.h"
#include "protocol/webdav/feature.h"
#include "remotefiles/feature.h"

namespace dovrik::daemon {

void RegisterBuiltinFeatures(feature::FeatureRegistry& registry) {
  registry.MustRegister("ftp", ftpdl::kFeatureOrder, ftpdl::SetupFeature);
  registry.MustRegister("sftp", remotefiles::kFeatureOrder, remotefiles::SetupFeature);
  registry.MustRegister("torrent", torrent::kFeatureOrder, torrent::SetupFeature);
  registry.MustRegister("media", media::kFeatureOrder, media::SetupFeature);
  registry.MustRegister("plugin", plugin::kFeatureOrder, plugin::SetupFeature);
  registry.MustRegister("s3", s3::kFeatureOrder, s3::SetupFeature);
  registry.MustRegister("webdav", webdav::kFeatureOrder, webdav::SetupFeature);
  registry.MustRegister("metalink", metalink::kFeatureOrder, metalink::SetupFeature);
  registry.MustRegister("automation", automation::kFeatureOrder, automation::SetupFeature);
  registry.MustRegister("osint", osint::kFeatureOrder, osint::SetupFeature);
}

}  // namespace dovrik::daemon
