// Finding the running daemon and starting one: the API token (api-token), the daemon information
// (daemon.json through config::DiscoverDaemon), the dovrik executable, and "dovrik daemon
// --background" started detached, then waited for until its health route answers.
//
// Errors of discovery and start wrap ErrDaemonNotRunning, token errors ErrTokenInvalid; the caller's
// own cancellation is its context's error. Functions keep no state and may run on any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace dovrik::client {

inline constexpr core::Duration kDefaultStartTimeout = std::chrono::seconds(10);

// The token of api-token in the configuration folder (first 4 KiB, trimmed, exactly 64 hex digits,
// case kept). Errors wrap ErrTokenInvalid: "...: no configuration directory", "...: <open or read
// error>", "...: unexpected content in <path>".
core::Result<std::string> ReadToken(const config::Paths& paths);

// A client of the running daemon (http://127.0.0.1:<port> of daemon.json, the token of api-token).
// Sends nothing. Errors: ErrDaemonNotRunning (no or stale daemon.json, unknown folders), the
// ReadToken errors.
core::Result<std::shared_ptr<Client>> Discover(const config::Paths& paths,
                                               const std::vector<Option>& options = {});

// The dovrik executable to start. Without override: the dovrik beside this program (links of this
// program's path resolved), else the first in PATH, whose empty and relative entries are skipped so
// that nothing is picked up from the working folder. An absolute override must be a regular file;
// a relative one is searched in PATH. Errors wrap ErrDaemonNotRunning.
core::Result<std::string> DaemonExecutable(std::string_view override_path);

// A client of a daemon that answered its health route, starting "<dovrik> daemon --background"
// when none answers within 2 s. timeout (10 s when zero or negative) bounds the start. An invalid
// token, and a running daemon's port held by another user's program (ErrForeignListener), are
// returned at once and start nothing.
core::Result<std::shared_ptr<Client>> EnsureDaemon(const core::Context& ctx,
                                                   std::string_view override_path,
                                                   core::Duration timeout,
                                                   const std::vector<Option>& options,
                                                   const config::Paths& paths);

// The path must name a regular file: its stat error unchanged, else "<path> is not a regular file".
core::Result<void> CheckExecutable(const std::string& path);

}  // namespace dovrik::client
