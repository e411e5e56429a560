#include "feature/tool_switch.h"

namespace dovrik::feature {

void ToolSwitch::Replace(std::shared_ptr<core::ToolLocator> locator) {
  if (!locator) return;
  std::lock_guard lock(mu_);
  current_ = std::move(locator);
}

std::shared_ptr<core::ToolLocator> ToolSwitch::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

core::Result<std::string> ToolSwitch::Path(std::string_view name) {
  std::shared_ptr<core::ToolLocator> current;
  {
    std::lock_guard lock(mu_);
    current = current_;
  }
  return current->Path(name);
}

}  // namespace dovrik::feature
