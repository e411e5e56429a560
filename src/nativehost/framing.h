// Native-messaging frames: a 4-byte little-endian body length, then the body (one JSON value as
// UTF-8). The browser extension is the peer on the host's standard input and output.
//
// ReadMessage is called by one reading thread. FrameWriter::Write may be called from any thread:
// its mutex makes every frame whole on the stream, and once a write has failed the stream may hold
// a partial frame, so nothing further is written.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::nativehost {

// The largest incoming body; ReadMessage's limit when it is given as zero or less.
inline constexpr int64_t kMaxIncoming = 8388608;
// The largest outgoing body: browsers refuse messages of 1 MiB or more.
inline constexpr int64_t kMaxOutgoing = 1048575;
// How much of an oversize body is read to find its id.
inline constexpr size_t kPeekBytes = 4096;
inline constexpr size_t kMaxIDBytes = 256;
// The deepest nesting of arrays and objects a message may have, and the most members of one of
// its objects; other messages are refused before they are parsed.
inline constexpr size_t kMaxMessageNesting = 64;
inline constexpr size_t kMaxMessageMembers = 1024;

// "native message too large": every size refusal is or wraps it.
extern const core::Error ErrMessageTooLarge;

// An incoming frame above the limit; its whole body has been consumed, so the next frame can be
// read.
struct TooLargeError final : core::ErrorDetail {
  uint32_t size = 0;
  std::string id;  // the request id found at the start of the body, or empty

  // "native message of <size> bytes exceeds the 8388608 bytes limit"
  std::string Message() const override;
  core::Error Cause() const override { return ErrMessageTooLarge; }
};

// A byte source. Read returns at least one byte, or core::ErrEOF at the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual core::Result<size_t> Read(std::span<char> buf) = 0;
  // Ends a blocked Read and every later one with core::ErrEOF; from any thread.
  virtual void Interrupt() {}
};

// A byte sink that takes each buffer in one call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual core::Result<void> Write(std::string_view bytes) = 0;
};

// Reader and Writer over a file descriptor the caller keeps open.
std::unique_ptr<Reader> NewFdReader(int fd);
std::unique_ptr<Writer> NewFdWriter(int fd);

// The body of the next frame. Errors: core::ErrEOF when the input ends at a frame boundary;
// core::ErrUnexpectedEOF when it ends inside a frame; a TooLargeError for a body above limit; the
// stream's own read error otherwise.
[[nodiscard]] core::Result<std::string> ReadMessage(Reader& in, int64_t limit);

// Writes one frame with one Write call. A body of 1,048,576 bytes or more is refused with
// ErrMessageTooLarge ("native message too large: <n> bytes (limit 1048575)") and nothing is
// written.
[[nodiscard]] core::Result<void> WriteMessage(Writer& out, std::string_view body);

// The top-level "id" member of a JSON object at the start of bytes (which may be cut short), when
// it is a string of 1 to 256 bytes; else empty.
std::string PeekID(std::string_view bytes);

// The single writer of the protocol channel.
class FrameWriter {
 public:
  explicit FrameWriter(Writer& out) : out_(out) {}

  // WriteMessage under the mutex. A failure other than a size refusal is kept and returned by
  // every later call without touching the stream.
  [[nodiscard]] core::Result<void> Write(std::string_view body);

 private:
  Writer& out_;
  std::mutex mu_;       // guards broken_ and serializes frames
  core::Error broken_;  // the first write failure; final
};

}  // namespace dovrik::nativehost
