// What the parts of the organize service share: the settings getter, the task store, the engine
// and its output lister, the per-user folders, the logger, the clock and the zone. Set by the
// service at construction and only read afterwards, from any thread; each part keeps a reference
// and must not outlive the service.
#pragma once

#include <string>
#include <string_view>

#include "config/paths.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "core/manager.h"
#include "organize/internal/options.h"
#include "platform/zone.h"

namespace dovrik::organize {

class Shared {
 public:
  explicit Shared(const Options& options);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // The engine, or the feature-not-available error with its text in lang.
  core::Result<core::Manager*> EngineFor(std::string_view lang) const;
  // Whether path is or lies in the data or the configuration folder.
  bool ReservedDir(const std::string& path) const;

  const SettingsFunc settings;
  const core::RuleNameFunc rule_name;  // may be empty
  store::Store* const store;
  core::Manager* const mgr;
  core::TaskContents* const outputs;
  const config::Paths paths;
  const std::string data_dir;  // paths.data, cleaned
  const core::Logger log;
  const core::Clock* const clock;
  const platform::Zone zone;
};

}  // namespace dovrik::organize
