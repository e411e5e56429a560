// What the FTP and SFTP downloaders report of a remote file besides its size: the content type
// that its name's extension is registered for, and its modification time in the HTTP date form
// kept in task metadata. Pure functions; the extension table is read once, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"

namespace dovrik::xfer {

// The MIME type of the name's extension (the text from its last "."), any letter case: the
// system's /etc/mime.types first, else a small built-in table; "" for a name without an extension
// or an extension nobody registered.
std::string ContentTypeFor(std::string_view name);

}  // namespace dovrik::xfer
