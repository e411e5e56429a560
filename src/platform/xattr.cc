/*
 * Wraps the Linux extended attribute calls so that failures come back as errors carrying errno,
 * which XattrUnsupported later reads from the error chain through ErrnoOf.
 */
#include "platform/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace dovrik::platform {

core::Result<void> SetXattr(const std::string& path, const std::string& name,
                            std::string_view value) {
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
    return core::Fail(Errno("setxattr", path));
  }
  return {};
}

core::Result<void> RemoveXattr(const std::string& path, const std::string& name) {
  if (::removexattr(path.c_str(), name.c_str()) != 0 && errno != ENODATA) {
    return core::Fail(Errno("removexattr", path));
  }
  return {};
}

core::Result<std::string> GetXattr(const std::string& path, const std::string& name) {
  for (;;) {
    // A call with size 0 only reports the length, which sizes the buffer for the second call.
    ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return core::Fail(Errno("getxattr", path));
    std::string value(static_cast<size_t>(size), '\0');
    ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got >= 0) {
      // The value may have shrunk since: with 10 bytes announced and 6 read, the last 4 are cut.
      value.resize(static_cast<size_t>(got));
      return value;
    }
    // The value grew between the two calls: ask again.
    if (errno != ERANGE) return core::Fail(Errno("getxattr", path));
  }
}

bool XattrUnsupported(const core::Error& err) {
  // This is 0 when err holds no SysError, so the answer is then false.
  int code = ErrnoOf(err);
  return code == ENOTSUP || code == EOPNOTSUPP;
}

}  // namespace dovrik::platform
