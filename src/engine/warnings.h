// A task's warning codes: each at most once, and a bounded list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "core/task.h"

namespace dovrik::engine {

inline constexpr size_t kMaxWarnings = 32;

// Adds code unless it is empty or over 64 bytes, already present, or the list is full; true when
// the list changed.
inline bool AddWarning(core::Task& t, std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  if (std::find(t.warnings.begin(), t.warnings.end(), code) != t.warnings.end()) return false;
  if (t.warnings.size() >= kMaxWarnings) return false;
  t.warnings.emplace_back(code);
  return true;
}

}  // namespace dovrik::engine
