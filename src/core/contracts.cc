/*
 * Turns log levels, naming reasons and delays into the fixed words and digits that logs use.
 */
#include "core/contracts.h"

#include <chrono>
#include <string>

namespace dovrik::core {

std::string_view TaskLogLevel(int level) {
  if (level < 0) return "debug";
  if (level < 4) return "info";
  if (level < 8) return "warn";
  return "error";
}

std::string_view NameReasonText(NameReason reason) {
  switch (reason) {
    case NameReason::kFixed:
      return "fixed";
    case NameReason::kTemplate:
      return "template";
    case NameReason::kRule:
      return "rule";
    // Breaks to the return below, which also answers for a value outside the enum.
    case NameReason::kDownloader:
      break;
  }
  return "downloader";
}

std::string DelayMsText(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace dovrik::core
