#include "core/contracts.h"

namespace dovrik::core {

std::string_view TaskLogLevel(int level) {
  if (level < 0) return "debug";
  if (level < 4) return "info";
  if (level < 8) return "warn";
  return "error";
}

}  // namespace dovrik::core
