#include "security/internal/chars.h"

namespace dovrik::security::internal {

bool IsInvisible(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || c == 0x2060 ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool IsUnicodeSpace(char32_t c) { return core::IsUnicodeSpace(c); }

}  // namespace dovrik::security::internal
