// Splitting a text at a separator for the command line's parsers and tables.
#pragma once

#include <string_view>
#include <vector>

namespace dovrik::cli::internal {

// The pieces between the separators, empty ones included ("a,,b" gives "a", "", "b"; "" one empty
// piece); they view text.
inline std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace dovrik::cli::internal
