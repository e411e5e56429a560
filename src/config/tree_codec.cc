/*
 * Builds and words the error for a JSON value of the wrong kind, and turns number texts into
 * finite doubles for the tree decoder.
 */
#include "config/tree_codec.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace dovrik::config {

std::string TreeTypeMismatch::Message() const {
  return fmt::format("{}: expected {}, got {}", path.empty() ? "body" : path, expected, found);
}

namespace tree_internal {

core::Error MismatchError(const std::string& path, const std::string& field,
                          std::string_view expected, std::string found) {
  auto m = std::make_shared<TreeTypeMismatch>();
  m->path = path;
  m->expected = std::string(expected);
  m->found = std::move(found);
  m->field = field;
  return core::Error(m);
}

bool DoubleLiteral(const std::string& text, double& out) {
  errno = 0;
  char* end = nullptr;
  // strtod leaves end at the first character it did not use, so "1.5x" fails the length test;
  // "1e999" is used up but gives infinity.
  out = std::strtod(text.c_str(), &end);
  // Underflow to zero is a value; overflow is not.
  return end == text.c_str() + text.size() && std::isfinite(out);
}

}  // namespace tree_internal

}  // namespace dovrik::config
