/*
 * Turns an invocation into a connected client and runs one action with it. The deadline is set
 * before connecting, so finding or starting the daemon uses up the time left for the action's
 * requests.
 */
#include "cli/with_client.h"

#include <fmt/format.h>

#include "cli/program_paths.h"
#include "client/daemon_start.h"

namespace dovrik::cli {

core::Result<std::shared_ptr<client::Client>> Connect(const Invocation& inv,
                                                      const core::Context& ctx) {
  auto paths = ResolvePaths();
  if (!paths) return core::Fail(paths.error());
  std::vector<client::Option> options{client::WithClientName("cli")};
  if (inv.global.no_start->value()) return client::Discover(*paths, options);
  auto exe = self_executable();
  if (!exe) {
    // A running daemon can serve without our executable; the lookup error is reported only when
    // discovery fails too.
    auto found = client::Discover(*paths, options);
    if (found) return found;
    return core::Fail(core::WithMessage(
        found.error(), fmt::format("{} (cannot start it: the dovrik executable was not found: {})",
                                   found.error().Message(), exe.error().Message())));
  }
  return client::EnsureDaemon(ctx, *exe, client::kDefaultStartTimeout, options, *paths);
}

core::Result<void> WithClient(const Invocation& inv, const ClientAction& action) {
  auto [ctx, cancel] = core::WithTimeout(inv.ctx, kCommandDeadline);
  auto client = Connect(inv, ctx);
  if (!client) {
    cancel();
    return core::Fail(client.error());
  }
  // The result is held back so that the clean-up below runs whether the action succeeded or
  // failed.
  core::Result<void> done = action(ctx, **client);
  (*client)->CloseIdleConnections();
  cancel();
  return done;
}

}  // namespace dovrik::cli
