// The socket the SSH library reads and writes for one session. A plain TCP connection is handed
// over as it is (a duplicate of its descriptor) and counted by the kernel's received-byte counter;
// any other connection (a proxy tunnel that already holds bytes it read past its reply, a TLS
// connection to an https proxy) is bridged through a socket pair by two pump threads that count
// what they pass up.
//
// Threads: Abort may come from any thread at any time, also concurrently with the library's use
// of the descriptor, and wakes any pending wait on it; BytesReceived may be read from any thread.
// Close is called once by the owner, after the library let go of the descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <sys/types.h>

#include "core/conn.h"
#include "core/error.h"
#include "platform/unique_fd.h"

namespace dovrik::sftpdl {

class Transport {
 public:
  // Takes conn over. Fails only when no descriptor or socket pair can be made.
  static core::Result<std::unique_ptr<Transport>> Wrap(core::ConnPtr conn);
  ~Transport();

  // The descriptor for the SSH library: call once.
  int TakeLibraryFd();
  // Closes fd, the descriptor the library last held, once the library is done with it. The
  // library closes it itself after a socket error but not after an orderly disconnect, so it is
  // closed only while it is still the very socket handed over (a number reused meanwhile is
  // someone else's).
  void CloseLibraryFd(int fd);
  // Every byte received from the peer so far.
  int64_t BytesReceived() const;
  // Shuts both directions down so that every pending and later read or write fails.
  void Abort();
  // Abort, then stops the pumps and closes the connection.
  void Close();

 private:
  explicit Transport(core::ConnPtr conn) : conn_(std::move(conn)) {}
  void PumpIn();
  void PumpOut();

  core::ConnPtr conn_;
  int direct_fd_ = -1;        // the plain socket's own descriptor, when handed over directly
  platform::UniqueFd lib_fd_;  // the descriptor for the library until taken
  dev_t lib_dev_ = 0;
  ino_t lib_ino_ = 0;
  platform::UniqueFd ours_;    // our end of the socket pair when bridged
  mutable std::atomic<int64_t> received_{0};
  std::thread in_, out_;
  std::atomic<bool> closed_{false};
};

}  // namespace dovrik::sftpdl
