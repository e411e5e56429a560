/*
 * Creates and deletes the temp folders of tasks, and clears away their common parent once it is
 * empty. Both removals first check the path against the task's id, then try the parent; mu_ keeps
 * that last step from running in the middle of Make.
 */
#include "engine/internal/temp_folders.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "engine/placement.h"
#include "engine/schedule.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "segfile/work_dir.h"

namespace dovrik::engine::internal {

core::Result<void> TempFolders::Make(const std::string& dir) {
  core::MutexLock lock(mu_);
  auto made = segfile::OpenWorkDir(dir, true);
  if (!made) return core::Fail(made.error());
  return {};
}

void TempFolders::Remove(const std::string& dir, const core::TaskID& id) {
  if (dir.empty() || !ValidTempDir(dir, id)) return;
  // A folder reached through a planted link, or another user's, is not ours to empty.
  if (auto ours = segfile::OpenWorkDir(dir, false);
      !ours && !platform::IsNotExist(ours.error())) {
    return;
  }
  // A folder already missing gets here too, so its parent is still tried. Errors land in ec and
  // are ignored.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  RemoveEmptyParent(dir);
}

void TempFolders::RemoveEmpty(const std::string& dir, const core::TaskID& id) {
  if (dir.empty() || !ValidTempDir(dir, id) || ::rmdir(dir.c_str()) != 0) return;
  RemoveEmptyParent(dir);
}

void TempFolders::RemoveEmptyParent(const std::string& dir) {
  std::string parent = platform::ParentDir(dir);
  // With /d/.dovrik/x the parent may go; with /d/x, /d stays even when empty.
  if (PathBase(parent) != ".dovrik") return;
  core::MutexLock lock(mu_);
  ::rmdir(parent.c_str());  // only when empty
}

}  // namespace dovrik::engine::internal
