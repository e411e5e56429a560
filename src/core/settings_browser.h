// The browser section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_fwd.h"
#include "core/list.h"

namespace dovrik::core {

struct BrowserSettings {
  bool intercept_enabled = true;
  int64_t min_size = 0;
  List<std::string> file_types;  // default: the 47 extensions of DefaultSettings
  List<std::string> excluded_sites;
  bool media_detection = true;
  std::string send_cookies = "always";  // always, ask, never
  bool skip_with_alt_key = true;

  friend bool operator==(const BrowserSettings&, const BrowserSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("interceptEnabled", intercept_enabled);
    v("minSize", min_size);
    v("fileTypes", file_types);
    v("excludedSites", excluded_sites, kOmitEmpty);
    v("mediaDetection", media_detection);
    v("sendCookies", send_cookies);
    v("skipWithAltKey", skip_with_alt_key);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::BrowserSettings);
