// The txt link-list parser on any bytes: never crashes, and keeps the result within its bounds.
#include <cstdint>
#include <string_view>

#include "import_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dovrik::importer::FuzzParse(std::string_view(reinterpret_cast<const char*>(data), size), "txt");
  return 0;
}
