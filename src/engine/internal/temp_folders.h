// The tasks' temporary folders: each task works in its own folder under a ".dovrik" folder beside
// its destination. Creating a folder and removing the shared parent once it is empty race with each
// other across tasks, so both happen under this part's lock; the lock is a leaf of the engine's
// lock order and is never taken with mu_ held, since its work touches the disk.
#pragma once

#include <string>

#include "core/error.h"
#include "core/mutex.h"
#include "core/task.h"

namespace dovrik::engine::internal {

class TempFolders {
 public:
  // Creates dir beneath its parent without following links, refusing a folder that is not ours.
  core::Result<void> Make(const std::string& dir);
  // Removes a valid temporary folder of the task, and its ".dovrik" parent once empty.
  void Remove(const std::string& dir, const core::TaskID& id);
  // The same for a folder the run left empty; one holding something stays.
  void RemoveEmpty(const std::string& dir, const core::TaskID& id);

 private:
  // Removes the ".dovrik" parent of dir when it is empty; another task's folder keeps it.
  void RemoveEmptyParent(const std::string& dir);

  core::Mutex mu_;
};

}  // namespace dovrik::engine::internal
