// The JSON text of the records the store keeps whole in their data columns (tasks, queues,
// groups). Included only by the store's sources: it brings in the JSON library. Pure; any thread.
#pragma once

#include <string_view>

#include "core/json.h"

namespace dovrik::store::internal {

// Decodes text as a T (lenient: members the record does not know are ignored, so rows written by
// a newer build still read). Fails with the parse or type error.
template <class T>
core::Result<T> DecodeJson(std::string_view text) {
  return core::FromJsonText<T>(text);
}

}  // namespace dovrik::store::internal
