// FTP sessions: logged-in control connections opened through the network layer with their own
// time limits and a per-host slot held for the session's life; inspecting the remote path (size,
// modification time, folder or file, whether restarts are honoured); and streaming the file from
// any offset as the transfer engine's Conn. Every failure becomes a task error.
//
// Threads: a session belongs to the thread that runs its commands; Abort may come from any other
// thread (cancellation watchers, the transfer engine's stall watchdog and abort), more than once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/conn.h"
#include "core/context.h"
#include "core/services.h"
#include "protocol/ftpdl/internal/client.h"
#include "protocol/ftpdl/internal/target.h"
#include "protocol/ftpdl/internal/tls.h"
#include "protocol/xfer/conn.h"

namespace dovrik::ftpdl {

struct RemoteFile {
  std::string path;  // the path that answered
  int64_t size = -1;
  core::Time mtime{};
  bool resumable = false;
  bool is_dir = false;
};

// "directory listing too large": a listing's data connection ran out of its byte budget.
extern const core::Error ErrListingTooLarge;

// The budget of one listing's data.
inline constexpr int64_t kListByteLimit = 64 * 1024 * 1024;

// What the TLS of a downloader's sessions shares: a base configuration (may be null; used as it
// is, with verification, the server name and TLS 1.2 forced per connection) and the client
// session cache (null: one for the session alone).
struct SessionTLS {
  std::shared_ptr<SSL_CTX> base;
  std::shared_ptr<TLSSessionCache> sessions;
};

struct DirListing {
  std::vector<ListEntry> entries;
  bool truncated = false;  // the byte budget cut it; the session is aborted then
};

class Session {
 public:
  // Takes a per-host slot, dials, logs in (with the target's TLS mode). Cancellation wins over
  // whatever it caused; a failed connect leaves no open socket and no held slot.
  static core::Result<std::unique_ptr<Session>> Connect(const core::Context& ctx,
                                                        const core::Env& env, const Target& target,
                                                        const Auth& auth,
                                                        const SessionTLS& tls = {});
  ~Session();

  core::Result<RemoteFile> Stat(const core::Context& ctx);
  // Up to limit bytes of path from offset; accepted is false when the server refused the restart.
  struct Read {
    std::string bytes;
    bool accepted = true;
  };
  core::Result<Read> ReadAt(const core::Context& ctx, const std::string& path, int64_t offset,
                            int64_t limit);
  // The entries of directory path ("" for the login directory) within byte_limit bytes of data
  // and five command timeouts; a relative path that is missing is tried from the root when the
  // login directory is not "/". Errors are task errors of op "probe".
  core::Result<DirListing> List(const core::Context& ctx, const std::string& path,
                                int64_t byte_limit = kListByteLimit);
  // Closes the sockets so that a blocked call returns; later dials are refused.
  void Abort();
  // QUIT (unless aborted), then Abort and the slot's release. Once.
  void Close();
  bool Aborted();
  const Target& target() const { return target_; }

  // The session as the transfer engine's connection to path. Takes the session over.
  static std::unique_ptr<xfer::Conn> AsConn(std::unique_ptr<Session> session, std::string path);

 private:
  friend class FtpStream;
  friend class XConn;
  Session(Target target) : target_(std::move(target)) {}
  core::Result<core::ConnPtr> Dial(const core::Context& ctx, std::string_view addr, bool data);
  core::Result<bool> ProbeRest(const core::Context& ctx, const std::string& path, int64_t size);
  Listing ListOnce(const core::Context& ctx, const std::string& path, int64_t byte_limit);
  core::Result<core::ConnPtr> WrapTLS(const core::Context* handshake, core::ConnPtr conn, bool data);
  core::Result<RemoteFile> FinishStat(const core::Context& ctx, const std::string& path,
                                      int64_t size);
  void SetDeadline(core::Duration d);
  void ClearDeadline();
  void SetDataDeadline(core::Duration d);
  void ReleaseSlot();

  Target target_;
  xfer::DialContextFunc dial_;
  core::Duration conn_to_{0}, cmd_to_{0}, abort_to_{0};
  std::optional<TLSConfig> tls_;
  core::ConnPtr control_;  // what the client reads the greeting from
  std::unique_ptr<Client> client_;
  bool dirty_ = false;  // the directory test changed the working directory

  // guards raw_, data_raw_, data_deadline_, data_limit_, aborted_, release_, control_session_
  std::mutex mu_;
  std::shared_ptr<core::Conn> raw_;
  std::shared_ptr<core::Conn> data_raw_;
  std::optional<core::SteadyTime> data_deadline_;
  int64_t data_limit_ = 0;
  TLSSessionPtr control_session_;  // the newest TLS session of the control connection
  bool aborted_ = false;
  core::ReleaseFunc release_;
  bool closed_ = false;
};

}  // namespace dovrik::ftpdl
