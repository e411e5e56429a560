// The privacy section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_fwd.h"

namespace dovrik::core {

struct PrivacySettings {
  bool clear_session_data_on_complete = true;
  int64_t history_retention_days = 0;  // 0: forever
  std::string log_level = "info";      // debug, info, warn, error
  bool store_referer = true;

  friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("clearSessionDataOnComplete", clear_session_data_on_complete);
    v("historyRetentionDays", history_retention_days);
    v("logLevel", log_level);
    v("storeReferer", store_referer);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::PrivacySettings);
