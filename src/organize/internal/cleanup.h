// The cleanup of left-over task working folders: <folder>/.dovrik/<task id> beside downloads and
// <downloads.tempDir>/<task id>, removed once their task completed, failed or was paused long
// enough ago, or no longer exists and the folder has been quiet for a while. Nothing else is ever
// touched.
//
// Thread-safety: any thread; clean_mu_ lets one run go at a time (its file-system and store work
// included, as that is what it orders). It is taken by no other part.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/settings.h"
#include "organize/internal/shared.h"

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

class TempCleaner {
 public:
  explicit TempCleaner(const Shared& shared) : s_(shared) {}
  TempCleaner(const TempCleaner&) = delete;
  TempCleaner& operator=(const TempCleaner&) = delete;

  // Removes the left-over working folders of tasks (dry_run: only reports them); the paths and
  // bytes. A failing folder is added to failures and the run goes on; a store failure ends it.
  [[nodiscard]] core::Result<CleanupResult> CleanupTemp(const core::Context& ctx, bool dry_run,
                                                        std::vector<core::Error>* failures);

 private:
  core::Result<std::vector<std::string>> TempContainers(const core::Context& ctx,
                                                        const core::Settings& s);
  bool RemovableTemp(const core::Context& ctx, const std::string& path, const std::string& name,
                     bool in_temp_root, core::Duration age_limit, core::Time now);

  const Shared& s_;
  core::Duration orphan_grace_ = std::chrono::minutes(2);

  std::mutex clean_mu_;  // one cleanup run at a time
};

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC(dovrik::organize::CleanupRequest);
DOVRIK_JSON_CODEC(dovrik::organize::CleanupResult);
