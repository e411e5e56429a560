#include "core/version.h"

namespace dovrik::core {
std::string_view Version() { return DOVRIK_VERSION; }
}  // namespace dovrik::core
