// RAR input of any shape through our header walk, libarchive's RAR readers and the extraction
// writer into a private folder, within small limits; nothing may remain after the clean-up.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/internal/extractor.h"
#include "archive/internal/rar_reader.h"
#include "platform/scoped_temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovrik::archive;
  static dovrik::platform::ScopedTempDir tmp("rar-fuzz");
  std::string rar = tmp.Path() + "/in.rar";
  std::ofstream(rar, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::string dest = tmp.Path() + "/out";
  auto writer = internal::Extractor::New(dovrik::core::Context::Background(), dest, 0,
                                         {.max_total_bytes = 1 << 20, .max_files = 64});
  if (!writer) std::abort();
  std::vector<std::string> volumes;
  auto done = internal::ExtractRar(**writer, rar, volumes);
  (*writer)->Cleanup();
  if (std::filesystem::exists(dest)) std::abort();
  (void)done;
  return 0;
}
