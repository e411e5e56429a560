// SFTP sessions: one SSH connection with one SFTP channel, opened through the network layer under
// a per-host slot, with the host key judged by the verifier before any login; every remote request
// bounded by the command timeout; the remote path resolved against the login directory and
// inspected; the file streamed at explicit offsets as the transfer engine's connection. Failures
// become task errors (Classify).
//
// Threads: a Client belongs to the thread that runs its requests; Abort may come from any thread
// (cancellation, the stall watchdog), any number of times, and makes a blocked request return.
// mu_ guards aborted_; the socket is shut outside it. The verifier is shared by the sessions of a
// run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/services.h"
#include "protocol/sftpdl/auth.h"
#include "protocol/sftpdl/target.h"
#include "protocol/sftpdl/transport.h"
#include "protocol/sftpdl/verifier.h"
#include "protocol/xfer/conn.h"

struct ssh_session_struct;
struct sftp_session_struct;

namespace dovrik::sftpdl {

// A task error of the connect step.
inline core::Error ConnError(core::ErrorKind kind, std::string message,
                             core::Error cause = core::Error()) {
  return core::Error(core::NewError(kind, "connect", std::move(message), std::move(cause)));
}

// "directory listing too large": reads past the limit set with LimitReads.
extern const core::Error ErrListingTooLarge;

struct RemoteFile {
  std::string path;  // resolved, absolute
  int64_t size = 0;
  core::Time mtime{};  // UTC whole seconds; zero when unknown or not after the epoch
  bool is_dir = false;
};

// The connect and command timeouts of the settings (network.connectTimeoutSec, below 1: 15 s;
// network.readTimeoutSec, below 1: 60 s).
struct Timeouts {
  core::Duration connect;
  core::Duration command;
};
Timeouts TimeoutsOf(const core::Env& env);

// The client identification sent in every handshake.
extern const char kClientVersion[];

class Client {
 public:
  // Takes a slot of target.host, dials target.Addr(), runs the handshake (host key checked by
  // verifier), logs in with auth and starts SFTP, all within the connect plus command timeouts.
  // Cancellation gives the context's error; a failed connect leaves nothing open or held.
  static core::Result<std::unique_ptr<Client>> Connect(const core::Context& ctx,
                                                       const core::Env& env, const Target& target,
                                                       const AuthInfo& auth, Verifier& verifier);
  ~Client();

  // The absolute remote path of the target ("." of the server joined for home-relative ones).
  core::Result<std::string> Resolve(const core::Context& ctx);
  // The resolved path's size, time and kind (links followed); unsupported "not a regular file"
  // for anything but files and folders.
  core::Result<RemoteFile> Stat(const core::Context& ctx);

  // Runs fn (a request of this session) with the command timeout; a request that outlives it
  // aborts the session and fails as a timeout.
  core::Result<void> Op(const std::function<core::Result<void>()>& fn);

  void Abort();
  bool IsAborted();
  // Closes SFTP and SSH within 5 s, aborts, releases the slot. Once; never fails.
  void Close();

  // Every byte the session received, protocol traffic included.
  int64_t BytesReceived() const;
  // Allows k more bytes from now on; reads past them make ReadLimitHit true (the listing stops).
  void LimitReads(int64_t k);
  bool ReadLimitHit() const;

  // The task error of a failure of this session (a timed-out request as a timeout).
  core::Error ClassifiedError(const core::Error& err, std::string_view op) const;

  const Target& target() const { return target_; }
  // The error of the request that just failed (an SFTP status, or the connection's failure).
  core::Error ErrorForRequest() const;
  ssh_session_struct* ssh() const { return ssh_; }
  sftp_session_struct* sftp() const { return sftp_; }

  // The session as the transfer engine's connection to path; takes it over.
  static std::unique_ptr<xfer::Conn> AsConn(std::unique_ptr<Client> client, std::string path);

 private:
  Client(Target target, Timeouts to) : target_(std::move(target)), to_(to) {}
  std::shared_ptr<Transport> Raw();
  // Arms the session's deadline d from now (replacing any); a passed deadline aborts.
  void Arm(core::Duration d);
  void Disarm();
  core::Result<void> Handshake(const AuthInfo& auth, Verifier& verifier);
  core::Result<void> Login(const AuthInfo& auth);
  core::Error SessionError() const;
  bool IsAbortedConst() const;
  void ReleaseSlot();

  // What abort callbacks reach; shared with them, so a callback that fires while the client goes
  // away touches nothing freed.
  struct Shared {
    std::mutex mu;  // guards raw and aborted
    std::shared_ptr<Transport> raw;
    bool aborted = false;
    std::atomic<bool> timed_out{false};
    void Abort();
  };

  Target target_;
  Timeouts to_;
  ssh_session_struct* ssh_ = nullptr;
  sftp_session_struct* sftp_ = nullptr;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::atomic<int64_t> limit_{0};  // 0: none
  core::ReleaseFunc release_;
  std::once_flag release_once_, close_once_;

  // The armed deadline: dropped before it is cancelled, so only a passed deadline fires.
  std::optional<core::Context> deadline_ctx_;  // held: a context nobody holds never fires
  core::Context::Registration deadline_reg_;
  core::CancelFunc deadline_cancel_;
};

// The task error of an SFTP or SSH failure (see the table in client.cc); a task error in the chain
// unchanged; null for no error.
std::shared_ptr<const core::TaskError> Classify(const core::Error& err, std::string_view op,
                                                std::string_view host);

// An SFTP status answer (SSH_FX_* code and the server's text).
struct SftpStatusError final : core::ErrorDetail {
  int code = 0;
  std::string text;
  std::string Message() const override;
};

}  // namespace dovrik::sftpdl
