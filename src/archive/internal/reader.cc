/*
 * Supplies pull readers that stack over a file descriptor: plain reads, a cancellation check and a
 * buffer that can look ahead. A layer reads from the one below only on demand and passes its
 * errors up unchanged. BufferedReader keeps its unread bytes between start_ and end_.
 */
#include "archive/internal/reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sys_error.h"

namespace dovrik::archive::internal {

const core::Error ErrBadData = core::Error::New("damaged data");
const core::Error ErrUnexpectedEnd = core::Error::New("unexpected end of data");

core::Error BadDataError(std::string message) {
  return core::WithMessage(ErrBadData, std::move(message));
}

// pread may return less than asked: if 4 of 10 bytes arrive, the next call asks for 6 at offset +
// 4. On false, out still has length n but is not wholly filled.
bool ReadFullAt(int fd, int64_t offset, size_t n, std::string& out) {
  out.resize(n);
  size_t have = 0;
  while (have < n) {
    ssize_t got = ::pread(fd, out.data() + have, n - have, offset + static_cast<int64_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

ReadAtFunc FdReadAt(int fd) {
  return
      [fd](int64_t offset, size_t n, std::string& out) { return ReadFullAt(fd, offset, n, out); };
}

core::Result<size_t> CtxReader::Read(char* buf, size_t n) {
  if (core::Error err = ctx_.Err()) return core::Fail(err);
  return inner_.Read(buf, n);
}

core::Result<size_t> FdReader::Read(char* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return core::Fail(platform::Errno("read", path_));
  }
}

// Needs room behind the unread bytes, or a read of 0 bytes would pass for the end. With a buffer
// of 8, start_ 6 and end_ 8, two bytes move to the front and up to 6 are read.
core::Result<size_t> BufferedReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto got = inner_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!got) return got;
  if (*got == 0) eof_ = true;
  end_ += *got;
  return *got;
}

core::Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  if (start_ == end_) {
    if (eof_) return 0;
    // Large reads skip the copy through the buffer.
    if (n >= buf_.size()) {
      auto got = inner_.Read(buf, n);
      if (got && *got == 0) eof_ = true;
      return got;
    }
    start_ = end_ = 0;
    auto got = Fill();
    if (!got) return got;
    if (*got == 0) return 0;
  }
  size_t take = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.data() + start_, take);
  start_ += take;
  return take;
}

// The view points into buf_, so a later Read or Peek may overwrite what it shows.
core::Result<std::string_view> BufferedReader::Peek(size_t n) {
  n = std::min(n, buf_.size());
  while (end_ - start_ < n && !eof_) {
    auto got = Fill();
    if (!got) return core::Fail(got.error());
  }
  return std::string_view(buf_.data() + start_, std::min(n, end_ - start_));
}

}  // namespace dovrik::archive::internal
