// Sized inputs for the tests of deep and wide documents: a piece repeated many times.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovrik::testsupport {

// piece n times over.
inline std::string Repeated(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace dovrik::testsupport
