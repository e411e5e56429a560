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
#include "core/conn.h"
#include "core/context.h"
#include "core/error.h"
#include "netx/ipaddr.h"

namespace dovrik::netx {

// The abstract connection lives in core so that the client factory's contract can name it.
using core::Conn;
using core::ConnPtr;
using core::SteadyTime;

// A socket connection (TCP or connected UDP).
class SocketConn final : public Conn {
 public:
  explicit SocketConn(int fd);
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  [[nodiscard]] core::Result<size_t> Read(std::span<char> buf) override;
  [[nodiscard]] core::Result<size_t> Write(std::span<const char> buf) override;
  void SetDeadline(std::optional<SteadyTime> deadline) override;
  void Close() override;
  int Fd() const override { return fd_.load(); }
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;

  // Waits until fd is ready for events, the deadline passes or the wake signal fires.
  [[nodiscard]] core::Result<void> WaitReady(short events, std::string_view op);

 private:
  std::atomic<int> fd_;
  int wake_fd_;            // eventfd: written when the deadline changes or on Close
  mutable std::mutex mu_;  // guards deadline_
  std::optional<SteadyTime> deadline_;
};

// One connection attempt to ip:port over network ("tcp", "tcp4", "tcp6", "udp", ...), ending at
// timeout or with ctx. TCP gets keep-alive with a 30 s period. The error is a NetError "dial
// <network> <addr>: <cause>" (cause a SysError, a timeout, or ctx's error).
[[nodiscard]] core::Result<ConnPtr> DialAddr(const core::Context& ctx, std::string_view network,
                                             const IP& ip, uint16_t port, core::Duration timeout);

// A NetError "op[ addr]: cause".
[[nodiscard]] core::Error NetErr(std::string op, std::string addr, core::Error cause,
                                 bool timeout = false);

}  // namespace dovrik::netx
