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
#include <string>

#include "core/clock.h"
#include "core/conn.h"
#include "core/context.h"
#include "core/services.h"
#include "protocol/ftpdl/client.h"
#include "protocol/ftpdl/target.h"
#include "protocol/ftpdl/xfer/conn.h"

namespace dovrik::ftpdl {

struct RemoteFile {
  std::string path;  // the path that answered
  int64_t size = -1;
  core::Time mtime{};
  bool resumable = false;
  bool is_dir = false;
};

class Session {
 public:
  // Takes a per-host slot, dials, logs in. Cancellation wins over whatever it caused; a failed
  // connect leaves no open socket and no held slot.
  static core::Result<std::unique_ptr<Session>> Connect(const core::Context& ctx,
                                                        const core::Env& env, const Target& target,
                                                        const Auth& auth);
  ~Session();

  core::Result<RemoteFile> Stat(const core::Context& ctx);
  // Up to limit bytes of path from offset; accepted is false when the server refused the restart.
  struct Read {
    std::string bytes;
    bool accepted = true;
  };
  core::Result<Read> ReadAt(const core::Context& ctx, const std::string& path, int64_t offset,
                            int64_t limit);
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
  core::Result<RemoteFile> FinishStat(const core::Context& ctx, const std::string& path,
                                      int64_t size);
  void SetDeadline(core::Duration d);
  void ClearDeadline();
  void SetDataDeadline(core::Duration d);
  void ReleaseSlot();

  Target target_;
  xfer::DialContextFunc dial_;
  core::Duration conn_to_{0}, cmd_to_{0}, abort_to_{0};
  std::unique_ptr<Client> client_;
  bool dirty_ = false;  // the directory test changed the working directory

  std::mutex mu_;  // guards raw_, data_raw_, data_deadline_, aborted_, release_
  std::shared_ptr<core::Conn> raw_;
  std::shared_ptr<core::Conn> data_raw_;
  std::optional<core::SteadyTime> data_deadline_;
  bool aborted_ = false;
  core::ReleaseFunc release_;
  bool closed_ = false;
};

}  // namespace dovrik::ftpdl
