// Change notifications for files directly inside a few folders (not their subfolders), over
// inotify: creations, writes, finished writes, attribute changes and files moved in. Removals and
// renames away are not reported. Used by automation's watched folders, which poll and rescan as
// well, so a lost notification (a full kernel queue) only delays a file.
//
// One thread uses a DirWatcher at a time; it holds no lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace dovrik::platform {

class DirWatcher {
 public:
  // Errors: "inotify_init1: <cause>" (no notifications on this system, or the user's limit).
  [[nodiscard]] static core::Result<std::unique_ptr<DirWatcher>> New();

  // Starts reporting the files of dir; a folder already added is no error. Errors:
  // "inotify_add_watch <dir>: <cause>".
  [[nodiscard]] core::Result<void> Add(const std::string& dir);
  // Stops reporting dir; a folder never added is ignored.
  void Remove(const std::string& dir);

  // The paths of the files that changed, as "<folder>/<name>", waiting at most timeout for the
  // first; an empty list when none came. A queue overflow is reported as an error ("file system
  // notifications were lost"), after which watching goes on.
  [[nodiscard]] core::Result<std::vector<std::string>> Wait(std::chrono::milliseconds timeout);

 private:
  explicit DirWatcher(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  std::map<int, std::string> dirs_;  // watch descriptor -> folder
};

}  // namespace dovrik::platform
