// The files part of a Store: what file organization keeps in it (trash records, duplicate sets of
// completed tasks by content hash, the download folders of all tasks). Reached as store.Files();
// safe from any thread, as the store is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "store/internal/part.h"
#include "store/records.h"

namespace dovrik::store {

class FilesStore : public internal::Part {
 public:
  using Part::Part;

  // Trash records: blank paths are validation errors; a used id is ErrDuplicate; unknown ids on
  // get and delete are ErrNotFound. Listed newest first.
  [[nodiscard]] core::Result<TrashItem> AddTrash(const core::Context& ctx, const TrashItem& item);
  [[nodiscard]] core::Result<std::vector<TrashItem>> ListTrash(const core::Context& ctx);
  [[nodiscard]] core::Result<TrashItem> GetTrash(const core::Context& ctx, std::string_view id);
  [[nodiscard]] core::Result<void> DeleteTrash(const core::Context& ctx, std::string_view id);
  // Hashes shared by completed tasks, most recently completed first; limit outside 1..1000 means
  // 1000, each set holds its 100 newest tasks.
  [[nodiscard]] core::Result<std::vector<DuplicateSet>> DuplicateSets(const core::Context& ctx,
                                                                      int limit);
  // The distinct non-empty download folders of all tasks, sorted; limit outside 1..10000 means
  // 10000.
  [[nodiscard]] core::Result<std::vector<std::string>> TaskDirs(const core::Context& ctx,
                                                                int limit);
};

}  // namespace dovrik::store
