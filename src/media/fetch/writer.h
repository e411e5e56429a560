// The byte sinks of a segment download: ToFile writes a body into a Writer, and a wrap function
// (the AES-128 decrypter) may put a WriteCloser in front of the file. One writer belongs to one
// download at a time; none is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "core/error.h"

namespace dovrik::media::fetch {

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of p or fails; a failure leaves the writer unusable.
  [[nodiscard]] virtual core::Result<void> Write(std::span<const char> p) = 0;
};

class WriteCloser : public Writer {
 public:
  // Flushes what the writer still holds into its destination; the destination stays open.
  [[nodiscard]] virtual core::Result<void> Close() = 0;
};

// Puts a writer in front of dest, which outlives the returned one.
using WrapFunc = std::function<std::unique_ptr<WriteCloser>(Writer& dest)>;

}  // namespace dovrik::media::fetch
