// A raw byte-stream connection, as the network layer hands it out (DialContext of the client
// factory) and protocols above it (FTP, SFTP, TLS of the caller) use it. Callers own a Conn and close
// it; one reader and one writer may use a Conn at the same time, SetDeadline and Close from any
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::core {

using SteadyTime = std::chrono::steady_clock::time_point;

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; ErrEOF at the end of the stream; a NetError with timeout set when the
  // deadline passed.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes every byte or fails.
  virtual Result<size_t> Write(std::span<const char> buf) = 0;
  // A deadline for both directions (none for no limit); wakes a pending read or write.
  virtual void SetDeadline(std::optional<SteadyTime> deadline) = 0;
  virtual void Close() = 0;
  // The socket beneath (for callers that hand it to a library), -1 once closed.
  virtual int Fd() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;

  Result<void> WriteAll(std::string_view bytes);
  // Reads exactly buf.size() bytes; ErrUnexpectedEOF when the stream ends early.
  Result<void> ReadFull(std::span<char> buf);
};
using ConnPtr = std::unique_ptr<Conn>;

}  // namespace dovrik::core
