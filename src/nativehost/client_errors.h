// How the host reads the API client's failures: the daemon's error answers and the client's
// sentinels, looked for through any wrapping.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "nativehost/wire_error.h"

namespace dovrik::nativehost {

// The wire form of a daemon's error answer along err's chain, or none.
std::optional<WireError> ClientAPIWire(const core::Error& err, std::string_view request_type);
// The client could not read the daemon's token.
bool IsTokenInvalid(const core::Error& err);
// The daemon could not be reached.
bool IsDaemonUnreachable(const core::Error& err);

}  // namespace dovrik::nativehost
