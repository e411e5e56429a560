// What the organize service is built from: the settings, the task store, the engine and its
// optional parts, the per-user folders and the antivirus scanners. Read-only once it is built.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "config/paths.h"
#include "core/clock.h"
#include "core/contracts.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/feature_services.h"
#include "core/settings.h"
#include "platform/zone.h"

namespace dovrik::security {
class Scanner;
}  // namespace dovrik::security
namespace dovrik::store {
class Store;
}  // namespace dovrik::store

namespace dovrik::organize {

using SettingsFunc = std::function<std::shared_ptr<const core::Settings>()>;
using ScannerFactory =
    std::function<std::shared_ptr<security::Scanner>(const core::AVSettings& settings)>;

struct Options {
  SettingsFunc settings;             // required
  store::Store* store = nullptr;     // required; must outlive the service
  core::Manager* manager = nullptr;  // may be absent
  // The engine's optional parts, each may be absent: the registry where the "antivirus"
  // capability is computed, and the outputs of an unfinished task (its task files without).
  core::CapabilityRegistry* capabilities = nullptr;
  core::TaskContents* outputs = nullptr;
  config::Paths paths;  // data must be an absolute folder
  // A fixed scanner, used only without a factory.
  std::shared_ptr<security::Scanner> scanner;
  ScannerFactory scanner_factory;
  // Extra preparers that previews run (the automation rules); absent entries are skipped.
  std::vector<std::shared_ptr<core::Preparer>> preview;
  // The automation rules' names, which the namer asks for a task a rule named; may be absent.
  core::RuleNameFunc rule_name;
  std::optional<core::Logger> logger;      // absent: the process-wide default logger
  const core::Clock* clock = nullptr;      // absent: the system clock
  std::optional<platform::Zone> location;  // absent: the machine's local zone
};

}  // namespace dovrik::organize
