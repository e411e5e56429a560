// The "organize" feature's setup, for the daemon's feature registry: the organize service over the
// settings, the task store, the engine and the per-user folders, with scanners built from the
// antivirus settings and the daemon's tool locator, and the automation rules (the service
// "automation.rules") as its preview preparer when automation provides them (logged once when
// not). It plugs the organize preparer into the engine, starts the service's maintenance and closes
// it at shutdown. Fails when the service cannot be built or started. It offers its naming
// templates to the automation rules as the service "organize.templateName" (TemplateName).
#pragma once

#include <string>
#include <string_view>

#include "core/settings.h"
#include "core/task.h"
#include "core/timefmt.h"
#include "feature/registry.h"

namespace dovrik::organize {

inline constexpr int kFeatureOrder = 30;

core::Result<void> SetupFeature(const core::Context& ctx, feature::Deps& deps,
                                feature::Hooks& hooks, feature::FeatureHandle& handle);

// The name the naming template tmpl gives a payload named name of task (core::TemplateNameFunc):
// its domain and category's display name, the counter 1 and settings' longest name; empty for
// none. Pure, safe from any thread.
std::string TemplateName(const core::Task& task, std::string_view tmpl, const std::string& name,
                         const core::OffsetTime& when, const core::Settings& settings);

}  // namespace dovrik::organize
