#include "daemon/feature_setups.h"

#include <memory>

#include "engine/engine.h"
#include "protocol/ftpdl/downloader.h"
#include "protocol/metalink/preparer.h"
#include "protocol/sftpdl/downloader.h"
#include "remotefiles/remote_files_module.h"

namespace dovrik::daemon {

core::Error SetupFTP(const core::Context&, Deps&, Hooks& hooks, FeatureHandle&) {
  hooks.RegisterDownloader(std::make_shared<ftpdl::Downloader>());
  return {};
}

core::Error SetupSFTP(const core::Context&, Deps& deps, Hooks& hooks, FeatureHandle& handle) {
  auto sftp = std::make_shared<sftpdl::Downloader>();
  hooks.RegisterDownloader(sftp);
  handle.module = std::make_shared<remotefiles::RemoteFilesModule>(
      deps.env ? *deps.env : core::Env{}, deps.engine, std::make_shared<ftpdl::Downloader>(), sftp);
  return {};
}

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
  registry.MustRegister("ftp", kFTPFeatureOrder, SetupFTP);
  registry.MustRegister("sftp", kSFTPFeatureOrder, SetupSFTP);
  registry.MustRegister("metalink", kMetalinkFeatureOrder, SetupMetalink);
}

}  // namespace dovrik::daemon
