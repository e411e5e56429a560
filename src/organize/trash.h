// What the API shows of the trash, and the results of its bulk operations. The trash itself is
// part of the organize service (service.h): items in <data>/trash/<id>/<name>, indexed by the task
// store, restored beside whatever took their old place, purged after the retention period.
#pragma once

#include <sys/stat.h>
#include <cstdint>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::organize {

// One trashed item as the API lists it (the trash path and the checksum stay inside).
struct TrashEntry {
  std::string id;
  std::string name;
  std::string original_path;
  int64_t size = 0;
  core::Time deleted_at{};
  std::string task_id;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("originalPath", original_path);
    v("size", size);
    v("deletedAt", deleted_at);
    v("taskId", task_id, core::kOmitEmpty);
  }
};

// How many items an empty or a purge deleted and the bytes it freed; err joins the failures (the
// items that failed stay).
struct TrashSweep {
  int64_t removed = 0;
  int64_t freed = 0;
  core::Error err;
};

// A name of 32 lower-case hex digits from the system's random source.
std::string RandomName();

// Overwrites the regular file at path, passes times, with a random stream, flushing after each
// pass, then truncates it to 0 and flushes again. inspected is what lstat said before: a file that
// is not that one when opened (another file or a link put at the path) is never written to
// (unsafe_path "the file changed while it was being deleted"). The context is checked before every
// chunk of 1 MiB.
[[nodiscard]] core::Result<void> Overwrite(const core::Context& ctx, const std::string& path,
                                           const struct stat& inspected, int passes);

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC(dovrik::organize::TrashEntry);
