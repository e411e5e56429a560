// File reading for tests: the whole content of a file and its permission bits. Only tests include
// this file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace dovrik::platform::testing {

// The bytes of the file at path; empty when it cannot be read, and what was read before an error.
// Plain reads, since a stream's iterator throws on a read error, which /proc files of a process
// that ends meanwhile give (ESRCH).
inline std::string ReadFileText(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The permission bits of path (07777); 0 when it does not exist.
inline unsigned FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace dovrik::platform::testing
