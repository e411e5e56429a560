// The program's version, as `dovrik version`, the API and daemon.json report it.
#pragma once

#include <string_view>

namespace dovrik::core {
std::string_view Version();
}  // namespace dovrik::core
