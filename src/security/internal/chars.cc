#include "security/internal/chars.h"

namespace dovrik::security::internal {

bool IsUnicodeSpace(char32_t c) { return core::IsUnicodeSpace(c); }

}  // namespace dovrik::security::internal
