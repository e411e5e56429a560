// Extended attributes of files (the user.* namespace), where Linux desktops keep facts about a file
// such as the address it was downloaded from. Links are followed. The routines keep no state; any
// thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::platform {

// Sets the attribute name of path to value, creating or replacing it. Error: "setxattr <path>:
// ...".
[[nodiscard]] core::Result<void> SetXattr(const std::string& path, const std::string& name,
                                          std::string_view value);

// Removes the attribute; one that is not there is no error. Error: "removexattr <path>: ...".
[[nodiscard]] core::Result<void> RemoveXattr(const std::string& path, const std::string& name);

// The attribute's value. Error: "getxattr <path>: ..." (ENODATA when it is not set).
[[nodiscard]] core::Result<std::string> GetXattr(const std::string& path, const std::string& name);

// Whether err says the file system keeps no user attributes (ENOTSUP / EOPNOTSUPP).
bool XattrUnsupported(const core::Error& err);

}  // namespace dovrik::platform
