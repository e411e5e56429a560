// The updates section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json_fwd.h"

namespace dovrik::core {

// The signed release feed that the publisher serves.
inline constexpr const char* kDefaultFeedURL = "https://updates.dovrik.org/feed/releases.json";

struct UpdateSettings {
  bool auto_check = false;
  std::string channel = "stable";  // stable, beta
  std::string feed_url = kDefaultFeedURL;
  std::optional<Time> last_check;

  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("autoCheck", auto_check);
    v("channel", channel);
    v("feedUrl", feed_url);
    v("lastCheck", last_check, kOmitEmpty);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::UpdateSettings);
