// The tar header test on any block.
#include <string_view>

#include "archive/internal/volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dovrik::archive::internal::IsTarHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
