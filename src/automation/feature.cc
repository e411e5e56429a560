#include "automation/feature.h"

#include <memory>

#include "automation/internal/kv_store.h"
#include "automation/internal/routes.h"
#include "automation/internal/service.h"
#include "security/credentials.h"
#include "security/scanner.h"

namespace dovrik::automation {

core::Result<void> SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks& hooks,
                                feature::FeatureHandle& handle) {
  Options options;
  options.manager = deps.manager;
  options.holds = deps.holds;
  options.settings = deps.settings;
  std::shared_ptr<KVStore> kv;
  if (deps.store != nullptr) {
    kv = std::make_shared<StoreKV>(deps.store);
    options.store = kv.get();
  }
  options.paths = deps.paths;
  options.logger = deps.logger.With({core::Attr("component", core::Value("automation"))});
  options.credentials = deps.creds;
  options.scanner_factory = security::NewScannerFactory(deps.tools, deps.logger);
  options.power = deps.power;
  options.quit = deps.request_stop;
  options.open = deps.open_path;
  options.convert = feature::LookupService(deps, feature::kMediaConvert, deps.logger,
                                           "the convert post action is unavailable");
  options.parse_links = feature::LookupService(deps, feature::kImporterParse, deps.logger,
                                               "watched folders only import .torrent files");
  // Organize is set up after automation, so its templates are looked up when a rule names a file.
  options.template_name = [d = &deps](const core::Task& task, std::string_view tmpl,
                                      const std::string& name, const core::OffsetTime& when,
                                      const core::Settings& settings) {
    core::TemplateNameFunc organize = d->Lookup(feature::kOrganizeTemplateName);
    return organize ? organize(task, tmpl, name, when, settings) : std::string();
  };
  auto made = Service::New(std::move(options));
  if (!made) return core::Fail(made.error());
  std::shared_ptr<Service> svc = std::move(*made);
  std::shared_ptr<core::Preparer> rules = svc->RulesPreparer();
  hooks.AddPreparer(rules);
  hooks.AddFinalizer(svc->PostActionsFinalizer());
  if (auto started = svc->Start(deps.ctx); !started) {
    (void)svc->Close();
    return core::Fail(started.error());
  }
  deps.Provide(feature::kAutomationRules, rules);
  deps.Provide(feature::kAutomationRuleName,
               core::RuleNameFunc([svc](core::Task& task, const std::string& name,
                                        core::Reporter* report) {
                 return svc->RuleNames()(task, name, report);
               }));
  handle.closer = [svc, kv] { return svc->Close(); };
  // The routes keep the service they call alive.
  handle.module =
      std::shared_ptr<Routes>(new Routes(*svc), [svc](Routes* routes) { delete routes; });
  return {};
}

}  // namespace dovrik::automation
