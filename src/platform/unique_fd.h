// A move-only owner of a file descriptor: closes it on destruction. Not thread-safe by itself; the
// descriptor it holds may be used from any thread as the system allows.
#pragma once

#include <unistd.h>

#include <utility>

#include "core/error.h"

namespace dovrik::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (ignoring errors) and takes fd.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes the descriptor and reports the close error (as "close <path>: ..."), so writers notice
  // late write-back failures.
  core::Result<void> Close(const std::string& path);

 private:
  int fd_ = -1;
};

}  // namespace dovrik::platform
