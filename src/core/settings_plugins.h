// The plugins section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <map>
#include <string>

#include "core/json_fwd.h"
#include "core/list.h"

namespace dovrik::core {

struct PluginSettings {
  std::string dir;  // empty: plugins in the data directory
  std::map<std::string, bool> enabled;
  std::map<std::string, List<std::string>> granted;  // plugin id -> permissions

  friend bool operator==(const PluginSettings&, const PluginSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("dir", dir, kOmitEmpty);
    v("enabled", enabled, kOmitEmpty);
    v("granted", granted, kOmitEmpty);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::PluginSettings);
