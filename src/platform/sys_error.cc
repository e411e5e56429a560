/*
 * Wraps a failed system call as a core::Error whose SysError detail keeps the operation, path and
 * errno value, so that callers can test the code instead of the text.
 */
#include "platform/sys_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace dovrik::platform {

std::string ErrnoText(int errno_value) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(errno_value, buf, sizeof buf);
  // "No such file" becomes "no such file", to read on after "open <path>: ".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SysError::Message() const {
  if (path.empty()) return fmt::format("{}: {}", op, ErrnoText(code));
  return fmt::format("{} {}: {}", op, path, ErrnoText(code));
}

core::Error Errno(std::string op, std::string path, int errno_value) {
  // 0 stands for the current errno, so nothing that may change it can run between the failure and
  // this call.
  if (errno_value == 0) errno_value = errno;
  return core::Error(std::make_shared<SysError>(std::move(op), std::move(path), errno_value));
}

int ErrnoOf(const core::Error& err) {
  auto found = core::As<SysError>(err);
  // 0 means that err carries no SysError.
  return found ? found->code : 0;
}

bool IsNotExist(const core::Error& err) {
  return core::Walk(err, [](const core::Error& e) {
    auto* sys = dynamic_cast<const SysError*>(e.Detail().get());
    return sys != nullptr && sys->code == ENOENT;
  });
}

}  // namespace dovrik::platform
