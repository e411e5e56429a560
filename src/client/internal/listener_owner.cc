/*
 * Compares the uid owning the socket at the far end of fd with this process's, and refuses the
 * connection on a failed lookup just as on a foreign owner.
 */
#include "client/internal/listener_owner.h"

#include <unistd.h>

#include <fmt/format.h>

#include "client/errors.h"
#include "platform/peer_owner.h"

namespace dovrik::client::internal {

core::Result<void> CheckListenerOwner(int fd, std::string_view address) {
  auto owner = platform::LookupServerUID(fd);
  if (!owner) {
    return core::Fail(core::Errorf("cannot tell which user listens on {}: {}; the API token was "
                                   "not sent",
                                   address, owner.error().Message()));
  }
  // The effective uid counts, as 64-bit signed like the looked-up value.
  if (*owner != static_cast<int64_t>(::geteuid())) {
    return core::Fail(core::Annotate(
        ErrForeignListener,
        fmt::format("{} belongs to uid {}; the API token was not sent", address, *owner)));
  }
  return {};
}

}  // namespace dovrik::client::internal
