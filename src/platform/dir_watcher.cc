/*
 * Watches folders through one inotify descriptor and reports the paths of files that changed.
 * dirs_ maps each watch descriptor to its folder, since events carry only that number and a file
 * name.
 */
#include "platform/dir_watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace dovrik::platform {
namespace {

constexpr uint32_t kEvents =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

core::Result<std::unique_ptr<DirWatcher>> DirWatcher::New() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return core::Fail(Errno("inotify_init1", ""));
  return std::unique_ptr<DirWatcher>(new DirWatcher(UniqueFd(fd)));
}

core::Result<void> DirWatcher::Add(const std::string& dir) {
  int wd = ::inotify_add_watch(fd_.Get(), dir.c_str(), kEvents);
  if (wd < 0) return core::Fail(Errno("inotify_add_watch", dir));
  // Adding a folder again yields the same descriptor, so its entry is overwritten, not duplicated.
  dirs_[wd] = dir;
  return {};
}

void DirWatcher::Remove(const std::string& dir) {
  for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
    if (it->second == dir) {
      ::inotify_rm_watch(fd_.Get(), it->first);
      dirs_.erase(it);
      return;
    }
  }
}

core::Result<std::vector<std::string>> DirWatcher::Wait(std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd_.Get(), .events = POLLIN, .revents = 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0 && errno != EINTR) return core::Fail(Errno("poll", ""));
  std::vector<std::string> paths;
  bool lost = false;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    // The descriptor is non-blocking, so the loop drains the queue and stops at the first empty
    // read, also after a timeout or an interrupted poll.
    ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
    if (n <= 0) break;
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      // Events vary in length: the name's len bytes follow the fixed part.
      at += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) lost = true;
      // The kernel has dropped this watch, and its number no longer stands for the folder.
      if (e->mask & IN_IGNORED) dirs_.erase(e->wd);
      if (e->len == 0 || (e->mask & IN_ISDIR)) continue;
      auto dir = dirs_.find(e->wd);
      if (dir != dirs_.end()) paths.push_back(dir->second + "/" + e->name);
    }
  }
  // After an overflow the collected paths are incomplete, so they are discarded for an error.
  if (lost) return core::Fail(core::Error::New("file system notifications were lost"));
  return paths;
}

}  // namespace dovrik::platform
