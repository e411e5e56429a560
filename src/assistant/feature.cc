#include "assistant/feature.h"

#include <memory>

#include "assistant/service.h"
#include "config/manager.h"
#include "netx/factory.h"
#include "security/credentials.h"

namespace dovrik::assistant {

core::Result<void> SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks&,
                                feature::FeatureHandle& handle) {
  Options options{
      .manager = deps.manager, .credentials = deps.creds, .http = deps.net, .logger = deps.logger};
  if (config::Manager* settings = deps.settings; settings != nullptr) {
    options.settings = [settings] { return settings->Get(); };
  }
  auto made = Service::New(std::move(options));
  if (!made) return core::Fail(made.error());
  std::shared_ptr<Service> svc = std::move(*made);
  handle.module = svc;
  handle.closer = [svc] { return svc->Close(); };
  return {};
}

}  // namespace dovrik::assistant
