#include "support/other_user.h"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace dovrik::testsupport {

std::optional<std::string> CannotActAsOtherUser() {
  if (::geteuid() != 0) return "another user can only be simulated as root";
  if (!AsOtherUser([] { return static_cast<unsigned>(::setfsuid(-1)) == kOtherUser; })) {
    return "this system does not let a thread take user 65534's file identity";
  }
  return std::nullopt;
}

// Not a forked child: a child of a process with threads may find a lock another thread held at
// the fork (the allocator's) taken for ever. The file-system identity is the calling thread's own
// on Linux, and leaving root's drops the capabilities that bypass file permissions, so a thread
// of its own acts as the other user for every file call.
bool AsOtherUser(const std::function<bool()>& fn) {
  bool ok = false;
  std::thread([&] {
    ::setfsgid(kOtherUser);
    ::setfsuid(kOtherUser);
    const bool became = static_cast<unsigned>(::setfsuid(-1)) == kOtherUser &&
                        static_cast<unsigned>(::setfsgid(-1)) == kOtherUser;
    if (became) ok = fn();
    ::setfsuid(0);
    ::setfsgid(0);
  }).join();
  return ok;
}

bool ShareFolder(const std::string& path, unsigned mode) {
  // Every folder above must let the other user through.
  std::string p = path;
  while (p.size() > 1) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (p != path && (st.st_mode & S_IXOTH) == 0 && ::chmod(p.c_str(), st.st_mode | S_IXOTH) != 0) {
      return false;
    }
    p = p.substr(0, p.find_last_of('/'));
  }
  return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace dovrik::testsupport
