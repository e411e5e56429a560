// Helpers shared by the organize package's tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/context.h"

namespace dovrik::organize::testing {

inline const core::Context& Bg() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace dovrik::organize::testing
