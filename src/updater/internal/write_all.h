// Writing a whole buffer to a file descriptor, for the updater's downloads and extractions.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::updater {

// Writes every byte of data to fd, retrying short writes and interruptions. The error names path.
[[nodiscard]] core::Result<void> WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace dovrik::updater
