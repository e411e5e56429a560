// The container every feature setup receives, and what a setup gives back. Before the first setup
// runs, the daemon fills every member but the services and the desktop's actions, which the
// desktop feature's registration fills; they are read-only afterwards. Features offer each other
// a few services through typed slots (Provide, LookupService), so a wrong name or type fails to
// compile instead of surfacing at run time.
//
// Thread-safety: the services are guarded by services_mu_, because a feature may keep the container
// and look a service up later from its own threads; the other members are never written after the
// setups start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apiutil/http.h"
#include "config/paths.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/feature_services.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/services.h"
#include "feature/tool_switch.h"

namespace dovrik::config {
class Manager;
}
namespace dovrik::store {
class Store;
}
namespace dovrik::security {
class Vault;
class CredentialStore;
}  // namespace dovrik::security
namespace dovrik::netx {
class Factory;
class Monitor;
}  // namespace dovrik::netx
namespace dovrik::bandwidth {
class Manager;
}

namespace dovrik::feature {

using CloseFunc = std::function<core::Result<void>()>;

// What a setup gives back: the API routes it mounts and what stops it; either may be absent.
struct FeatureHandle {
  std::shared_ptr<apiutil::Module> module;
  CloseFunc closer;
};

// The services features offer each other; empty until their provider is set up.
struct Services {
  core::ParseLinksFunc importer_parse;
  core::MediaConvertFunc media_convert;
  std::shared_ptr<core::Preparer> automation_rules;
  core::RuleNameFunc automation_rule_name;
  core::TemplateNameFunc organize_template_name;
};

// One slot of Services under the name the logs give it.
template <class T>
struct ServiceKey {
  std::string_view name;
  T Services::*slot;
};

inline constexpr ServiceKey<core::ParseLinksFunc> kImporterParse{"importer.parse",
                                                                 &Services::importer_parse};
inline constexpr ServiceKey<core::MediaConvertFunc> kMediaConvert{"media.convert",
                                                                  &Services::media_convert};
inline constexpr ServiceKey<std::shared_ptr<core::Preparer>> kAutomationRules{
    "automation.rules", &Services::automation_rules};

inline constexpr ServiceKey<core::RuleNameFunc> kAutomationRuleName{
    "automation.ruleName", &Services::automation_rule_name};
inline constexpr ServiceKey<core::TemplateNameFunc> kOrganizeTemplateName{
    "organize.templateName", &Services::organize_template_name};

struct Deps {
  // The daemon's run context: it ends at shutdown right after the features closed.
  core::Context ctx = core::Context::Background();
  config::Paths paths;
  config::Manager* settings = nullptr;
  store::Store* store = nullptr;
  // Shared with the engine and every feature.
  core::Env* env = nullptr;
  // The Env's tool locator: Replace installs another one for the engine and every feature.
  std::shared_ptr<ToolSwitch> tools;
  // The engine's task operations and event bus; its registrations go through Hooks.
  core::Manager* manager = nullptr;
  // The engine's optional parts, null where the engine in use offers none: the holds that keep
  // tasks from transferring, capabilities computed on demand, a task's transfer outputs.
  core::Holder* holds = nullptr;
  core::CapabilityRegistry* capabilities = nullptr;
  core::TaskContents* outputs = nullptr;
  std::shared_ptr<security::Vault> vault;
  std::shared_ptr<security::CredentialStore> creds;
  std::shared_ptr<netx::Factory> net;
  netx::Monitor* monitor = nullptr;
  std::shared_ptr<bandwidth::Manager> limits;
  core::Logger logger;
  std::string version;
  std::shared_ptr<core::Downloader> http;  // the built-in HTTP downloader
  std::function<void()> request_stop;
  // The desktop's actions: its opener, the file manager's reveal and the power actions; empty
  // without the desktop feature. Its registration fills them (Feature::provide), since features
  // set up before it take them too.
  core::OpenFunc open_path;
  core::OpenFunc reveal_path;
  core::PowerFunc power;

  // Stores value in key's slot, replacing an earlier one.
  template <class T>
  void Provide(const ServiceKey<T>& key, T value) {
    std::lock_guard lock(services_mu_);
    services_.*key.slot = std::move(value);
  }
  // The value in key's slot; empty when nobody provided it.
  template <class T>
  T Lookup(const ServiceKey<T>& key) const {
    std::lock_guard lock(services_mu_);
    return services_.*key.slot;
  }

 private:
  mutable std::mutex services_mu_;  // guards services_
  Services services_;
};

// The service in key's slot, or empty: a missing one is logged at info "service not available:
// <text>" with service (its name). The caller then runs without the dependent detail.
template <class T>
T LookupService(const Deps& deps, const ServiceKey<T>& key, const core::Logger& logger,
                std::string_view text) {
  T value = deps.Lookup(key);
  if (!value) {
    logger.Info(std::string("service not available: ").append(text),
                {core::Attr("service", std::string(key.name))});
  }
  return value;
}

}  // namespace dovrik::feature
