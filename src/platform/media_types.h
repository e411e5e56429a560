// The system's table of media types by file name extension (/etc/mime.types on Linux).
#pragma once

#include <map>
#include <string>

namespace dovrik::platform {

// Lower-case extensions without their dot mapped to a media type; the first line naming an
// extension wins. Read once; empty when the system has no table.
const std::map<std::string, std::string>& SystemMediaTypes();

}  // namespace dovrik::platform
