// What the automation service is built from: the engine, the settings, the state table and the
// desktop's services. Read-only once the service is built.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "config/manager.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/credential.h"
#include "core/feature_services.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/services.h"
#include "core/settings.h"
#include "platform/zone.h"

namespace dovrik::security {
class Scanner;
}

namespace dovrik::automation {

class KVStore;

using ScannerFactory =
    std::function<std::shared_ptr<security::Scanner>(const core::AVSettings& settings)>;

struct Options {
  core::Manager* manager = nullptr;  // required
  // The engine's holds; absent: a quota pauses the downloads one by one and an off-peak window
  // only stops its queues.
  core::Holder* holds = nullptr;
  config::Manager* settings = nullptr;  // required
  // Absent: the state lives in memory only. Must outlive the service.
  KVStore* store = nullptr;
  config::Paths paths;
  std::optional<core::Logger> logger;      // absent: the process-wide default logger
  const core::Clock* clock = nullptr;      // absent: the system clock
  std::optional<platform::Zone> location;  // absent: the machine's local zone
  std::shared_ptr<core::CredentialStore> credentials;
  std::shared_ptr<security::Scanner> scanner;
  ScannerFactory scanner_factory;
  core::PowerFunc power;
  std::function<void()> quit;  // asks the daemon to stop; must not wait for Close
  core::OpenFunc open;
  core::MediaConvertFunc convert;    // absent without the media feature
  core::ParseLinksFunc parse_links;  // absent without the importer
  // Organize's naming templates, which the rules saved marked "organize" are written in; absent
  // (or answering empty) without the organize feature: such a rule then names nothing.
  core::TemplateNameFunc template_name;
  // Watched folders: false leaves them to polling and rescans (tests); a rescan period other than
  // 30 s (tests).
  bool watch_notifications = true;
  core::Duration watch_rescan{0};
};

}  // namespace dovrik::automation
