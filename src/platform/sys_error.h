// Errors of system calls: the failed operation, the path it concerned and the errno value, kept as a
// typed detail so callers can ask "was it ENOENT?" through any amount of wrapping. Used by every
// routine of the platform package and by callers that test the kind of a file failure. Thread-safe.
#pragma once

#include <string>

#include "core/error.h"

namespace dovrik::platform {

struct SysError final : core::ErrorDetail {
  SysError(std::string op_name, std::string target, int errno_value)
      : op(std::move(op_name)), path(std::move(target)), code(errno_value) {}
  std::string op;
  std::string path;  // may be empty
  int code;

  // "op path: text of the errno" (without the path when it is empty).
  std::string Message() const override;
};

// An error for a failed system call; errno_value 0 is taken from errno.
[[nodiscard]] core::Error Errno(std::string op, std::string path, int errno_value = 0);

// The errno of the first SysError along err's chain, or 0.
int ErrnoOf(const core::Error& err);

// Whether err says a file or folder does not exist (ENOENT anywhere along its chain).
bool IsNotExist(const core::Error& err);

// The errno text in lower case first letter, as messages show it ("no such file or directory").
std::string ErrnoText(int errno_value);

}  // namespace dovrik::platform
