// The tool locator the daemon hands to the engine and every feature through one shared Env: it
// asks the locator currently installed, which a feature setup may replace (the media feature puts
// its own in, so that tools it installs are found). Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/services.h"

namespace dovrik::feature {

class ToolSwitch final : public core::ToolLocator {
 public:
  explicit ToolSwitch(std::shared_ptr<core::ToolLocator> initial) : current_(std::move(initial)) {}

  // From now on Path asks locator; a null one is ignored.
  void Replace(std::shared_ptr<core::ToolLocator> locator);
  core::Result<std::string> Path(std::string_view name) override;
  // The locator Path asks now (not this switch), for one that falls back to it.
  std::shared_ptr<core::ToolLocator> Current();

 private:
  std::mutex mu_;  // guards current_
  std::shared_ptr<core::ToolLocator> current_;
};

}  // namespace dovrik::feature
