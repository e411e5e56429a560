// The cleanup of left-over task working folders: <folder>/.dovrik/<task id> beside downloads and
// <downloads.tempDir>/<task id>, removed once their task completed, failed or was paused long
// enough ago, or no longer exists and the folder has been quiet for a while. Nothing else is ever
// touched. Runs under the service's cleanup lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"

namespace dovrik::organize {

struct CleanupRequest {
  bool dry_run = false;
  template <class V>
  void Fields(V& v) {
    v("dryRun", dry_run, core::kOmitEmpty);
  }
};

struct CleanupResult {
  std::vector<std::string> removed;  // the folders, in the order of removal
  int64_t freed = 0;
  std::vector<std::string> errors;  // what could not be removed (answers only)

  template <class V>
  void Fields(V& v) {
    v("removed", removed);
    v("freed", freed);
    v("errors", errors, core::kOmitEmpty);
  }
};

// Whether name could be a task id: 1 to 128 bytes, no leading dot, printable above the space, none
// of / \ : * ? " < > |.
bool PlausibleID(std::string_view name);
// Whether name has the shape of the ids the program makes: 20 characters of
// "0123456789abcdefghjkmnpqrstvwxyz".
bool IsNewIDShape(std::string_view name);

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC(dovrik::organize::CleanupRequest);
DOVRIK_JSON_CODEC(dovrik::organize::CleanupResult);
