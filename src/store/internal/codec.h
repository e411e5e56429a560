// The JSON text of the records the store keeps whole in their data columns (tasks, queues,
// groups). Included only by the store's sources: it brings in the JSON library. Pure; any thread.
#pragma once

#include <string_view>

#include "core/json.h"

namespace dovrik::store::internal {

// Decodes text into out (lenient: members the record does not know are ignored, so rows written
// by a newer build still read). The parse or type error, or null.
template <class T>
core::Error DecodeJson(std::string_view text, T& out) {
  auto j = core::ParseJson(text);
  if (!j) return j.error();
  return core::FromJson(*j, out);
}

}  // namespace dovrik::store::internal
