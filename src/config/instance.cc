/*
 * Takes a file lock for the running process and publishes that process's id and ports as JSON for
 * others to find. AcquireLock moves the open lock file into LockRegistry and returns a closure
 * holding just the descriptor number, so the lock's life does not depend on the closure. Neither
 * the lock file's id nor the information file proves a running daemon, because both can outlive
 * their writer. DiscoverDaemon therefore requires a held lock and the same process id in both
 * files.
 */
#include "config/instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "config/files.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/lock.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::config {

// AcquireLock and DiscoverDaemon return these objects unwrapped, so the message reaches the user
// without a prefix and core::Is matches.
const core::Error ErrAnotherInstance = core::Error::New("another Dovrik instance is already running");
const core::Error ErrDaemonNotRunning = core::Error::New("Dovrik daemon is not running");

namespace {

// Owns every locked file until its release, keyed by descriptor.
class LockRegistry {
 public:
  static LockRegistry& Get() {
    // Never destroyed: locks held at exit end with the process, not with static destruction order.
    static auto* registry = new LockRegistry();
    return *registry;
  }
  void Keep(platform::UniqueFd fd, std::string path) {
    std::lock_guard lock(mu_);
    // Read before the move below empties fd. An open descriptor's number is unique in the process,
    // so it cannot collide with another entry.
    int key = fd.Get();
    files_.emplace(key, Entry{std::move(fd), std::move(path)});
  }
  // Takes the file out of the registry; the caller then unlocks and closes it.
  platform::UniqueFd Forget(int key) {
    std::lock_guard lock(mu_);
    auto it = files_.find(key);
    if (it == files_.end()) return {};
    platform::UniqueFd fd = std::move(it->second.fd);
    // The entry goes before the caller closes the file. Once closed, the number may be reused, and
    // a new lock could then need the same key.
    files_.erase(it);
    return fd;
  }

 private:
  struct Entry {
    platform::UniqueFd fd;
    std::string path;
  };
  std::mutex mu_;  // guards files_
  std::map<int, Entry> files_;
};

}  // namespace

core::Result<ReleaseFunc> AcquireLock(const std::string& path) {
  if (auto r = platform::MakeDirs(platform::ParentDir(path), kDirMode); !r) {
    return core::Fail(core::Wrap(r.error(), "config: create lock directory"));
  }
  // No O_TRUNC here: the file may belong to a running holder, whose id must survive a refused
  // attempt.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
  if (!fd) return core::Fail(core::Wrap(platform::Errno("open", path), "config: open lock file"));
  auto locked = platform::TryLockExclusive(fd.Get(), kLockOffset, 1);
  if (!locked) return core::Fail(core::Wrapf(locked.error(), "config: lock {}", path));
  // Returning here closes fd but leaves the file as it was.
  if (!*locked) return core::Fail(ErrAnotherInstance);

  // Only the holder writes, so a second process never disturbs the holder's id. Failures here do not
  // matter: the lock is held either way.
  if (::ftruncate(fd.Get(), 0) == 0) {
    std::string content = fmt::format("{}\r\n", ::getpid());
    (void)!::pwrite(fd.Get(), content.data(), content.size(), 0);
  }

  int key = fd.Get();
  LockRegistry::Get().Keep(std::move(fd), path);
  // std::function needs a copyable target and once_flag is not copyable, so copies of the release
  // function share one flag. Without it, a second call could remove a later lock that got the same
  // descriptor number.
  auto once = std::make_shared<std::once_flag>();
  return ReleaseFunc([once, key] {
    std::call_once(*once, [key] {
      platform::UniqueFd file = LockRegistry::Get().Forget(key);
      if (file) (void)platform::Unlock(file.Get(), kLockOffset, 1);
    });
  });
}

core::Result<int64_t> ReadLockPID(const std::string& path) {
  auto text = ReadFileLimited(path, 64);
  if (!text) return core::Fail(text.error());
  std::string_view digits = core::TrimSpace(*text);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole trimmed text must be the number: "4242\r\n" gives 4242, while "42x", "-5", an empty
  // file and an overflowing number are refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
    return core::Fail(core::Error::New("config: invalid lock file content"));
  }
  return pid;
}

bool LockHeld(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return false;
  auto held = platform::LockedElsewhere(fd.Get(), kLockOffset, 1);
  // A failed probe counts as not held.
  return held && *held;
}

bool ProcessAlive(int64_t pid) { return platform::ProcessAlive(pid); }

core::Result<void> WriteDaemonInfo(const Paths& paths, const DaemonInfo& info) {
  std::string text = core::DumpJson(core::ToJson(info), 2) + "\n";
  if (auto r = WriteFileAtomic(paths.DaemonFile(), text, kFileMode); !r) {
    return core::Fail(core::Wrap(r.error(), "config: write daemon info"));
  }
  return {};
}

core::Result<DaemonInfo> ReadDaemonInfo(const Paths& paths) {
  auto text = ReadFileLimited(paths.DaemonFile(), kDaemonFileLimit);
  if (!text) return core::Fail(text.error());
  auto json = core::ParseJson(*text);
  if (!json) return core::Fail(core::Wrap(json.error(), "config: invalid daemon info"));
  auto info = core::FromJson<DaemonInfo>(*json);
  if (!info) return core::Fail(core::Wrap(info.error(), "config: invalid daemon info"));
  if (info->pid <= 0 || info->port < 1 || info->port > 65535) {
    return core::Fail(core::Error::New("config: invalid daemon info: bad pid or port"));
  }
  return info;
}

core::Result<void> RemoveDaemonInfo(const Paths& paths) {
  std::string path = paths.DaemonFile();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(platform::Errno("remove", path));
  }
  return {};
}

core::Result<DaemonInfo> DiscoverDaemon(const Paths& paths) {
  auto info = ReadDaemonInfo(paths);
  // The lock is checked before the id is read, since a released lock file keeps its last holder's
  // id.
  if (!info || !LockHeld(paths.LockFile())) return core::Fail(ErrDaemonNotRunning);
  auto holder = ReadLockPID(paths.LockFile());
  if (!holder || *holder != info->pid) return core::Fail(ErrDaemonNotRunning);
  return info;
}

}  // namespace dovrik::config

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::config::DaemonInfo);
