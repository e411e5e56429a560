// The file side of the privacy routes: how much a folder holds, and emptying the log folder
// (rotated and compressed backups deleted, live logs truncated in place so that an open writer
// keeps its file). Symbolic links are never followed.
//
// Thread-safety: no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace dovrik::api {

inline constexpr int64_t kMaxWalkEntries = 1'000'000;

struct DirUsageTotals {
  int64_t bytes = 0;
  int64_t files = 0;
};

// Bytes and number of the regular files under folder, visiting at most max_entries entries
// (folders included); unreadable folders are skipped; an empty or missing folder gives zeros.
DirUsageTotals DirUsage(const std::string& folder, int64_t max_entries = kMaxWalkEntries);

// Empties the files directly in folder: names with a rotation time stamp
// ("-YYYY-MM-DDTHH-MM-SS.mmm") or ending in ".gz" are deleted, other regular files truncated.
// Nothing for an empty or missing folder; failures are collected and joined.
[[nodiscard]] core::Result<void> ClearLogFiles(const std::string& folder);

}  // namespace dovrik::api
