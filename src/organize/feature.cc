/*
 * Assembles the organize service from the daemon's dependencies, registers its hooks with the
 * engine and only then starts it. The options are complete before they are moved into the service.
 * The closer shares ownership of the service, so it stays alive until the handle drops it.
 * TemplateName needs no service and works from its arguments alone.
 */
#include "organize/feature.h"

#include <memory>

#include "config/manager.h"
#include "organize/internal/folders.h"
#include "organize/internal/routes.h"
#include "organize/internal/templates.h"
#include "organize/service.h"
#include "security/scanner.h"

namespace dovrik::organize {

core::Result<void> SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks& hooks,
                                feature::FeatureHandle& handle) {
  Options options;
  // The environment's accessor wins. The fallback asks the manager on each call, so later changes
  // are seen, and it holds a plain pointer, so the manager must outlive the service.
  if (deps.env != nullptr && deps.env->settings) {
    options.settings = deps.env->settings;
  } else if (config::Manager* settings = deps.settings; settings != nullptr) {
    options.settings = [settings] { return settings->Current(); };
  }
  options.store = deps.store;
  options.manager = deps.manager;
  options.capabilities = deps.capabilities;
  options.outputs = deps.outputs;
  options.paths = deps.paths;
  options.scanner_factory = security::NewScannerFactory(deps.tools, deps.logger);
  if (auto rules =
          feature::LookupService(deps, feature::kAutomationRules, deps.logger,
                                 "organize previews do not include the automation rules")) {
    options.preview.push_back(std::move(rules));
  }
  options.rule_name =
      feature::LookupService(deps, feature::kAutomationRuleName, deps.logger,
                             "rule names are not applied again to the downloader's name");
  options.logger = deps.logger.With({core::Attr("component", core::Value("organize"))});
  auto made = Service::New(std::move(options));
  if (!made) return core::Fail(made.error());
  std::shared_ptr<Service> svc = std::move(*made);
  hooks.AddPreparer(svc->Preparer());
  hooks.AddPreparer(svc->SecurityPreparer());
  hooks.SetNamer(svc->Namer());
  for (auto& finalizer : svc->Finalizers()) hooks.AddFinalizer(std::move(finalizer));
  hooks.SetTrashHandler(svc->TrashHandler());
  // The handle has no closer yet, so a failed start has to close the service here. The start error
  // is the one reported, whatever Close returns.
  if (auto started = svc->Start(deps.ctx); !started) {
    (void)svc->Close();
    return core::Fail(started.error());
  }
  // Reached only after a successful start, so other features are never offered the templates of a
  // service that failed.
  deps.Provide(feature::kOrganizeTemplateName, core::TemplateNameFunc(&TemplateName));
  handle.module = std::make_shared<Routes>(svc);
  handle.closer = [svc] { return svc->Close(); };
  return {};
}

std::string TemplateName(const core::Task& task, std::string_view tmpl, const std::string& name,
                         const core::OffsetTime& when, const core::Settings& settings) {
  const TemplateValues values{.name = name,
                              .domain = RegistrableDomain(task.url),
                              .category = CategoryName(settings.organize.categories, task.category),
                              .id = task.id,
                              .time = when,
                              .counter = 1};
  return ApplyTemplate(tmpl, settings.security.max_filename_length, values);
}

}  // namespace dovrik::organize
