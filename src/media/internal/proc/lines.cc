#include "media/internal/proc/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/text.h"
#include "platform/sys_error.h"

namespace dovrik::media::proc {

namespace {

constexpr size_t kFirstBuffer = 16384;
constexpr size_t kMaxBuffer = 65536;

void Deliver(std::string_view line, const LineFn& fn) {
  line = core::TrimUnicodeSpace(line);
  if (!line.empty() && fn) fn(line);
}

}  // namespace

void ScanLines(const ReadFn& read, const LineFn& fn) {
  std::vector<char> buf(kFirstBuffer);
  size_t held = 0;  // bytes of buf not yet handed over
  bool failed = false;
  for (;;) {
    if (held == buf.size() && buf.size() < kMaxBuffer)
      buf.resize(std::min(buf.size() * 2, kMaxBuffer));
    auto n = read(std::span<char>(buf.data() + held, buf.size() - held));
    if (!n.has_value()) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    held += *n;
    size_t start = 0;
    for (size_t i = 0; i < held; ++i) {
      if (buf[i] == '\r' || buf[i] == '\n') {
        Deliver(std::string_view(buf.data() + start, i - start), fn);
        start = i + 1;
      }
    }
    if (start == 0 && held >= kScanLineLimit) {
      Deliver(std::string_view(buf.data(), held), fn);
      start = held;
    }
    std::copy(buf.begin() + static_cast<long>(start), buf.begin() + static_cast<long>(held),
              buf.begin());
    held -= start;
  }
  Deliver(std::string_view(buf.data(), held), fn);
  if (!failed) return;
  std::vector<char> sink(kFirstBuffer);
  for (;;) {
    auto n = read(std::span<char>(sink));
    if (!n.has_value() || *n == 0) return;
  }
}

void ScanLines(int fd, const LineFn& fn) {
  ScanLines(
      [fd](std::span<char> buf) -> core::Result<size_t> {
        for (;;) {
          ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n >= 0) return static_cast<size_t>(n);
          if (errno != EINTR) return core::Fail(platform::Errno("read", ""));
        }
      },
      fn);
}

void LineWriter::Write(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      Emit();
      continue;
    }
    buf_.push_back(c);
    if (buf_.size() >= kWriterLineLimit) Emit();
  }
}

void LineWriter::Flush() { Emit(); }

void LineWriter::Emit() {
  Deliver(buf_, fn_);
  buf_.clear();
}

}  // namespace dovrik::media::proc
