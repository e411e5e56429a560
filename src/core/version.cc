#include "core/version.h"

namespace dovrik::core {
std::string_view Version() { return DOVRIK_VERSION; }
std::string_view Commit() { return DOVRIK_COMMIT; }
std::string_view BuildDate() { return DOVRIK_BUILD_DATE; }
}  // namespace dovrik::core
