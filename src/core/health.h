// The answer of the health route: what the daemon writes and every client reads, one record on
// both sides of the wire. Plain value.
#pragma once

#include <optional>
#include <string>

#include "core/json_fwd.h"

namespace dovrik::core {

struct Health {
  std::string status;
  std::string version;
  // Whether an interface is served rather than the built-in page: the daemon always says,
  // older daemons, which serve their interface, do not.
  std::optional<bool> web_ui;
  template <class V>
  void Fields(V& v) {
    v("status", status);
    v("version", version);
    v("webUI", web_ui, kOmitEmpty);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::Health);
