// Line readers for what tools print: lines end at a line feed or, for progress output, at a bare
// carriage return. ScanLines pulls from a reader on the caller's thread; LineWriter is an output
// sink fed by one copying thread (it has no lock) and flushed by its owner after the wait. Both
// trim every line and pass on only non-empty ones.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/process.h"

namespace dovrik::media::proc {

using LineFn = std::function<void(std::string_view line)>;
// Fills buf with the next bytes: the count, 0 at the end of the input, or an error.
using ReadFn = std::function<core::Result<size_t>(std::span<char> buf)>;

// Longest line ScanLines gathers before it hands over what it has without a terminator.
inline constexpr size_t kScanLineLimit = 0xF000;
// Longest piece LineWriter keeps before it cuts an unterminated line.
inline constexpr size_t kWriterLineLimit = 65536;

// Reads to the end and calls fn for each line. After a read error the line in progress is still
// delivered and the rest of the input is read and dropped, so the writer never blocks on a full
// pipe.
void ScanLines(const ReadFn& read, const LineFn& fn);
// The same over a file descriptor (the read end of a pipe).
void ScanLines(int fd, const LineFn& fn);

class LineWriter final : public platform::OutputSink {
 public:
  explicit LineWriter(LineFn fn = nullptr) : fn_(std::move(fn)) {}
  // Never fails.
  void Write(std::string_view bytes) override;
  // Hands over the line still pending (one without terminator at the end of the output).
  void Flush();

 private:
  void Emit();

  LineFn fn_;
  std::string buf_;
};

}  // namespace dovrik::media::proc
