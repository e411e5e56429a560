// Connections of the network layer: a move-only socket owner with read and write deadlines that
// can be changed from another thread (a change wakes a pending read or write), and the platform's
// single-address connect. Callers own a Conn and close it; one reader and one writer may use a Conn
// at the same time, SetDeadline and Close from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "netx/ipaddr.h"

namespace dovrik::netx {

using SteadyTime = std::chrono::steady_clock::time_point;

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; ErrEOF at the end of the stream; a NetError with timeout set when the
  // deadline passed.
  virtual core::Result<size_t> Read(std::span<char> buf) = 0;
  // Writes every byte or fails.
  virtual core::Result<size_t> Write(std::span<const char> buf) = 0;
  // A deadline for both directions (none for no limit); wakes a pending read or write.
  virtual void SetDeadline(std::optional<SteadyTime> deadline) = 0;
  virtual void Close() = 0;
  // The socket beneath (for callers that hand it to a library), -1 once closed.
  virtual int Fd() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;

  core::Result<void> WriteAll(std::string_view bytes);
  // Reads exactly buf.size() bytes; ErrUnexpectedEOF when the stream ends early.
  core::Result<void> ReadFull(std::span<char> buf);
};
using ConnPtr = std::unique_ptr<Conn>;

// A socket connection (TCP or connected UDP).
class SocketConn final : public Conn {
 public:
  explicit SocketConn(int fd);
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  core::Result<size_t> Read(std::span<char> buf) override;
  core::Result<size_t> Write(std::span<const char> buf) override;
  void SetDeadline(std::optional<SteadyTime> deadline) override;
  void Close() override;
  int Fd() const override { return fd_.load(); }
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;

  // Waits until fd is ready for events, the deadline passes or the wake signal fires.
  core::Result<void> WaitReady(short events, std::string_view op);

 private:

  std::atomic<int> fd_;
  int wake_fd_;                 // eventfd: written when the deadline changes or on Close
  mutable std::mutex mu_;       // guards deadline_
  std::optional<SteadyTime> deadline_;
};

// One connection attempt to ip:port over network ("tcp", "tcp4", "tcp6", "udp", ...), ending at
// timeout or with ctx. TCP gets keep-alive with a 30 s period. The error is a NetError "dial
// <network> <addr>: <cause>" (cause a SysError, a timeout, or ctx's error).
core::Result<ConnPtr> DialAddr(const core::Context& ctx, std::string_view network, const IP& ip,
                               uint16_t port, core::Duration timeout);

// A NetError "op[ addr]: cause".
core::Error NetErr(std::string op, std::string addr, core::Error cause, bool timeout = false);

}  // namespace dovrik::netx
