/*
 * Registers one SFTP downloader with the hooks and hands the same object, beside a fresh FTP
 * downloader, to the module that serves the routes.
 */
#include "remotefiles/feature.h"

#include <memory>

#include "protocol/ftpdl/downloader.h"
#include "protocol/sftpdl/downloader.h"
#include "remotefiles/internal/remote_files_module.h"

namespace dovrik::remotefiles {

core::Result<void> SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks& hooks,
                                feature::FeatureHandle& handle) {
  auto sftp = std::make_shared<sftpdl::Downloader>();
  hooks.RegisterDownloader(sftp);
  // An absent environment is replaced by a default-built core::Env.
  handle.module = std::make_shared<RemoteFilesModule>(
      deps.env ? *deps.env : core::Env{},
      deps.manager != nullptr ? &deps.manager->Tasks() : nullptr,
      std::make_shared<ftpdl::Downloader>(), sftp);
  return {};
}

}  // namespace dovrik::remotefiles
