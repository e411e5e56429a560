// Zip input of any shape through our zip reader and the extraction writer into a private folder,
// within small limits and with a password, so the encrypted paths run too; nothing may remain
// after the clean-up.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/internal/extractor.h"
#include "archive/internal/zip_reader.h"
#include "platform/scoped_temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovrik::archive;
  static dovrik::platform::ScopedTempDir tmp("zip-fuzz");
  std::string zip = tmp.Path() + "/in.zip";
  std::ofstream(zip, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::string dest = tmp.Path() + "/out";
  auto writer =
      internal::Extractor::New(dovrik::core::Context::Background(), dest, 0,
                               {.password = "Secret", .max_total_bytes = 1 << 20, .max_files = 64});
  if (!writer) std::abort();
  auto done = internal::ExtractZip(**writer, zip, static_cast<int64_t>(size));
  (*writer)->Cleanup();
  if (std::filesystem::exists(dest)) std::abort();
  (void)done;
  return 0;
}
