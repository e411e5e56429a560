#include "organize/sniff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "organize/internal/sniffer.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::organize {

namespace {

class FdSource final : public internal::Source {
 public:
  FdSource(int fd, const std::string& path) : fd_(fd), path_(path) {}
  core::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::pread(fd_, buf, n, offset);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return core::Fail(platform::Errno("read", path_));
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

}  // namespace

core::Result<const FileType*> SniffFile(const std::string& path) {
  // Non-blocking, so that a named pipe without a writer is judged by its type instead of hanging
  // the open.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::Fail(platform::Errno("open", path));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return core::Fail(platform::Errno("stat", path));
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return nullptr;
  FdSource file(fd.Get(), path);
  auto sniffer = internal::Sniffer::Open(file, st.st_size);
  if (!sniffer) return core::Fail(sniffer.error());
  std::string_view name = internal::Detect(*sniffer);
  return name.empty() ? nullptr : TypeByName(name);
}

}  // namespace dovrik::organize
