// The contract between a file-transfer protocol (FTP, SFTP) and the parallel transfer engine: a
// logged-in connection that opens byte streams of one remote file at an offset, and the function
// that dials more of them. The engine owns every connection handed to it.
//
// Threads: one worker thread uses a Conn and its Stream at a time, but Abort comes from any thread
// (the stall watchdog, the run's cancellation), concurrently with a blocked Open or Read, more than
// once, and also after Close; it must make a blocked call return at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/conn.h"
#include "core/context.h"
#include "core/error.h"

namespace dovrik::xfer {

class Stream {
 public:
  virtual ~Stream() = default;
  // Ends the stream. An error means the connection must not open another stream.
  virtual core::Result<void> Close() = 0;
  // At least one byte, or core::ErrEOF at the end of the file, or the failure.
  virtual core::Result<size_t> Read(std::span<char> buf) = 0;
  // No byte from the absolute offset end on will be read (it may move lower, never higher): a
  // stream that reads ahead stops asking there.
  virtual void SetEnd(int64_t end) { (void)end; }
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Interrupts the connection so that a blocked Open or Read returns at once. Any thread, any
  // number of times.
  virtual void Abort() = 0;
  // Releases the connection.
  virtual core::Result<void> Close() = 0;
  // The remote file from offset on.
  virtual core::Result<std::unique_ptr<Stream>> Open(const core::Context& ctx, int64_t offset) = 0;
};

// Optional on a Conn: a growing count of every byte the connection received, so that a slow but
// living connection is not taken for a stalled one.
class ProgressConn {
 public:
  virtual ~ProgressConn() = default;
  virtual int64_t BytesReceived() const = 0;
};

// Opens one new, logged-in connection to the server of the same remote file.
using DialFunc = std::function<core::Result<std::unique_ptr<Conn>>(const core::Context& ctx)>;

// Opens a raw network connection ("tcp", "host:port").
using DialContextFunc = std::function<core::Result<std::unique_ptr<core::Conn>>(
    const core::Context& ctx, std::string_view network, std::string_view address)>;

}  // namespace dovrik::xfer
