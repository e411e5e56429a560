// Watched folders: torrent files and link lists dropped into a folder become downloads once each,
// through the engine's Manager. The service starts the watcher's one thread with Start and ends
// it through the context it gave, then Close waits for it.
//
// Thread-safety: all the watcher's state belongs to its thread; the settings arrive as a flag
// (Reconfigure, from any thread) and are read from the shared snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "automation/internal/shared.h"
#include "core/context.h"

namespace dovrik::automation {

// A watched file larger than this goes to "failed".
inline constexpr int64_t kWatchMaxBytes = 32 << 20;

class WatchedFolders {
 public:
  explicit WatchedFolders(Shared& shared) : s_(shared) {}
  ~WatchedFolders() { Close(); }
  WatchedFolders(const WatchedFolders&) = delete;
  WatchedFolders& operator=(const WatchedFolders&) = delete;

  // Starts the watcher's thread, which ends when ctx does.
  void Start(const core::Context& ctx);
  // The settings changed: the watcher reads its folders again.
  void Reconfigure() { reconf_.store(true); }
  // Waits for the watcher's thread, whose context must have ended. Safe to call again.
  void Close();

 private:
  class FolderWatcher;

  Shared& s_;
  std::atomic<bool> reconf_{false};
  std::shared_ptr<FolderWatcher> watcher_;
  std::thread thread_;
};

}  // namespace dovrik::automation
