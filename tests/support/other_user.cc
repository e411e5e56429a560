#include "support/other_user.h"

#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dovrik::testsupport {

std::optional<std::string> CannotActAsOtherUser() {
  if (::geteuid() != 0) return "another user can only be simulated as root";
  if (!AsOtherUser([] { return ::geteuid() == kOtherUser; })) {
    return "this system does not let a child become user 65534";
  }
  return std::nullopt;
}

bool AsOtherUser(const std::function<bool()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 && ::geteuid() == 0) ::_exit(2);
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
