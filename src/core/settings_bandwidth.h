// The bandwidth section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json_fwd.h"
#include "core/list.h"

namespace dovrik::core {

// One time slot of bandwidth.schedule with its own limits.
struct SpeedRule {
  std::string id;
  bool enabled = false;
  List<int64_t> days;  // 0 = Sunday .. 6 = Saturday
  std::string start;   // "HH:MM"
  std::string end;
  int64_t limit = 0;
  int64_t upload_limit = 0;

  friend bool operator==(const SpeedRule&, const SpeedRule&) = default;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("enabled", enabled);
    v("days", days);
    v("start", start);
    v("end", end);
    v("limit", limit);
    v("uploadLimit", upload_limit);
  }
};

// Speeds in bytes per second; 0 is no limit.
struct BandwidthSettings {
  int64_t global_limit = 0;
  int64_t global_upload_limit = 0;
  std::map<std::string, int64_t> per_host;    // keyed by host pattern
  std::map<std::string, int64_t> per_source;  // keyed by task source
  List<SpeedRule> schedule;

  friend bool operator==(const BandwidthSettings&, const BandwidthSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("globalLimit", global_limit);
    v("globalUploadLimit", global_upload_limit);
    v("perHost", per_host, kOmitEmpty);
    v("perSource", per_source, kOmitEmpty);
    v("schedule", schedule, kOmitEmpty);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::SpeedRule);
DOVRIK_JSON_CODEC(dovrik::core::BandwidthSettings);
