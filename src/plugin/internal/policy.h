// Which plugins are enabled and which of their requested permissions each holds: read from the
// settings afresh for every decision (never cached) and changed through the host's settings
// update. One Policy lives inside its Host; thread-safe, it holds no state of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/settings.h"

namespace dovrik::plugin {

class Host;
class Instance;

struct Effective {
  bool enabled = false;
  std::vector<std::string> grants;  // requested and granted, byte-sorted
};

class Policy {
 public:
  explicit Policy(Host& host) : host_(host) {}
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // Errors of the three changes: the plugin is unknown (not found), invalid (invalid state), a
  // permission is not one it requests (validation, on "granted"), or the settings refused it.
  [[nodiscard]] core::Result<void> Enable(const std::string& id) const;
  [[nodiscard]] core::Result<void> Disable(const std::string& id) const;
  [[nodiscard]] core::Result<void> SetGranted(const std::string& id,
                                              const std::vector<std::string>& permissions) const;

  Effective EffectiveOf(const Instance& inst) const;
  // Enabled and granted permission.
  bool Granted(const Instance& inst, std::string_view permission) const;

 private:
  core::Result<void> Update(const std::function<core::Result<void>(core::Settings&)>& change) const;

  Host& host_;
};

}  // namespace dovrik::plugin
