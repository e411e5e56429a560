// The check every connection of the client passes before anything is written on it: the socket
// listening at its far end belongs to this user. The API token goes in the first request, and a
// port recorded for the daemon may be taken by another user's program once the daemon is gone.
#pragma once

#include <string_view>

#include "core/error.h"

namespace dovrik::client::internal {

// Fails with ErrForeignListener ("...: <address> belongs to uid N; the API token was not sent")
// when another user owns the listener fd is connected to, or with "cannot tell which user listens
// on <address>: <cause>; the API token was not sent" when the kernel's tables do not say.
[[nodiscard]] core::Result<void> CheckListenerOwner(int fd, std::string_view address);

}  // namespace dovrik::client::internal
