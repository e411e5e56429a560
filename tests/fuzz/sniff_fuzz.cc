// Format detection on any first bytes: never crashes, and a tar answer agrees with the header test.
#include <cstdlib>
#include <string_view>

#include "archive/internal/volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size < 512 ? size : 512);
  auto format = dovrik::archive::internal::Sniff(head);
  if (format && *format == "tar" && !dovrik::archive::internal::IsTarHeader(head)) std::abort();
  return 0;
}
