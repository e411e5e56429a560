#include "archive/internal/patterns.h"

#include <re2/re2.h>

namespace dovrik::archive::internal {

const re2::RE2& PartPattern() {
  static const re2::RE2 kPattern(R"((?i)^(.+)\.part(\d{1,5})\.rar$)");
  return kPattern;
}

const re2::RE2& OldRarPattern() {
  static const re2::RE2 kPattern(R"((?i)^(.+)\.r(\d\d)$)");
  return kPattern;
}

const re2::RE2& SevenZipPattern() {
  static const re2::RE2 kPattern(R"((?i)^(.+)\.7z\.(\d{3,5})$)");
  return kPattern;
}

}  // namespace dovrik::archive::internal
