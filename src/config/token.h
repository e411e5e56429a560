// The local API token: a random secret of 64 hexadecimal characters in the file api-token of the
// configuration folder, which the daemon loads (creating it on first start) and the command line, the
// native-messaging host and the API client read to call the daemon. The token is never logged or shown
// here. No lock is taken; concurrent rotations each return their own token and the last rename wins.
#pragma once

#include <string>
#include <string_view>

#include "config/paths.h"
#include "core/error.h"

namespace dovrik::config {

// Whether text is exactly 64 hexadecimal digits (either case).
bool ValidToken(std::string_view text);

// The valid token of api-token (white space around it ignored, case kept), or a freshly written one
// when the file is missing, above 4 KiB or not a valid token. A file whose bits allow more than owner
// read and write is narrowed to 0600. Errors: "config: read API token: ..." (nothing is written),
// "config: protect API token: ...", and those of RotateToken.
[[nodiscard]] core::Result<std::string> LoadOrCreateToken(const Paths& paths);

// Writes a new token (32 random bytes as lower-case hex, then a line feed, bits 0600) over any
// previous one and returns it. Error: "config: write API token: ..." (the old file stays).
[[nodiscard]] core::Result<std::string> RotateToken(const Paths& paths);

}  // namespace dovrik::config
