// A tool locator for tests that finds every tool in one folder, whether or not it is there.
#pragma once

#include <string>
#include <string_view>

#include "core/services.h"

namespace dovrik::feature::testing {

class FixedTools final : public core::ToolLocator {
 public:
  explicit FixedTools(std::string dir) : dir_(std::move(dir)) {}
  core::Result<std::string> Path(std::string_view name) override {
    return dir_ + "/" + std::string(name);
  }

 private:
  std::string dir_;
};

}  // namespace dovrik::feature::testing
