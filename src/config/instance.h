// The single-instance lock (daemon.lock) and the daemon-information file (daemon.json) in the data
// folder: at most one daemon runs per data folder, and every other program finds it. The daemon takes
// the lock before it builds any service, writes daemon.json once its API listens, removes it first at
// shutdown and releases the lock last; the API client and the command line find the daemon with
// DiscoverDaemon. Everything here is safe from any thread; the lock registry is process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/paths.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::config {

extern const core::Error ErrAnotherInstance;   // "another Dovrik instance is already running"
extern const core::Error ErrDaemonNotRunning;  // "Dovrik daemon is not running"

// The byte the lock covers, far beyond the content so that readers can read the holder's id.
inline constexpr int64_t kLockOffset = int64_t{1} << 32;

// Ends a lock; the first call unlocks and closes, later calls do nothing. Any thread may call it.
using ReleaseFunc = std::function<void()>;

// Takes the exclusive lock of the lock file at path (LockFile()) without waiting, then writes the
// process id and CR LF as the file's only content. The open file stays in a process-wide registry
// until released, so the lock holds for the life of the process even when the release function is
// dropped. Errors: ErrAnotherInstance (the holder's id stays untouched), "config: create lock
// directory: ...", "config: open lock file: ...", "config: lock <path>: ...".
[[nodiscard]] core::Result<ReleaseFunc> AcquireLock(const std::string& path);

// The process id written in a lock file (white space around it ignored). Errors: the read error, or
// "config: invalid lock file content" when it holds no positive number.
[[nodiscard]] core::Result<int64_t> ReadLockPID(const std::string& path);

// Whether a process holds the lock of the lock file at path (this process through another open
// included). A missing or unreadable file is not held. Unlike a process id, which another user's
// process may carry once the holder is gone, the lock ends with its holder.
bool LockHeld(const std::string& path);

// Whether a process with this id runs (one of another user counts). Ids of 0 or below do not.
bool ProcessAlive(int64_t pid);

struct DaemonInfo {
  int64_t pid = 0;
  int64_t port = 0;         // loopback API listener
  int64_t remote_port = 0;  // remote HTTPS listener; 0 when off
  std::string version;
  core::Time started_at{};

  template <class V>
  void Fields(V& v) {
    v("pid", pid);
    v("port", port);
    v("remotePort", remote_port, core::kOmitEmpty);
    v("version", version);
    v("startedAt", started_at);
  }
};

// Writes daemon.json atomically (0600), two-space indent and a final line feed. Error: "config:
// write daemon info: ...".
[[nodiscard]] core::Result<void> WriteDaemonInfo(const Paths& paths, const DaemonInfo& info);

// Reads daemon.json (at most 64 KiB). Errors: the read error unchanged (IsNotExist for a missing file,
// the too-large error), "config: invalid daemon info: ..." for bad JSON or shape, "config: invalid
// daemon info: bad pid or port" unless pid > 0 and 1 <= port <= 65535. Unknown members are ignored.
[[nodiscard]] core::Result<DaemonInfo> ReadDaemonInfo(const Paths& paths);

// Deletes daemon.json; a missing file is no error.
[[nodiscard]] core::Result<void> RemoveDaemonInfo(const Paths& paths);

// The information of a running daemon, or ErrDaemonNotRunning when the file cannot be read, the
// single-instance lock is free, or the lock's holder is not the process daemon.json names (a file
// left by a daemon that crashed, while the next one starts). Does not contact the daemon.
[[nodiscard]] core::Result<DaemonInfo> DiscoverDaemon(const Paths& paths);

}  // namespace dovrik::config

DOVRIK_JSON_CODEC(dovrik::config::DaemonInfo);
