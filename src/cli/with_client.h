// How a command reaches the daemon: Connect finds the running daemon or starts one (never with
// --no-start), WithClient runs a command's requests with that client under the command's deadline.
// Called on the command's thread.
#pragma once

#include <functional>
#include <memory>

#include "cli/command.h"
#include "client/client.h"
#include "core/context.h"
#include "core/error.h"

namespace dovrik::cli {

// Every request of one command together gets this long.
inline constexpr core::Duration kCommandDeadline = std::chrono::seconds(120);

// A client named "cli" of a daemon that answers: the running one, or one started as "dovrik daemon
// --background" unless --no-start. Errors: those of discovery and start (they match
// ErrDaemonNotRunning), "<discovery error> (cannot start it: the dovrik executable was not found:
// <cause>)", the context's error.
[[nodiscard]] core::Result<std::shared_ptr<client::Client>> Connect(const Invocation& inv,
                                                                    const core::Context& ctx);

using ClientAction = std::function<core::Result<void>(const core::Context&, client::Client&)>;

// Connect, then action, under one deadline of kCommandDeadline from the command's context; the
// client's idle connections are closed afterwards. Fails with the first error unchanged.
[[nodiscard]] core::Result<void> WithClient(const Invocation& inv, const ClientAction& action);

}  // namespace dovrik::cli
