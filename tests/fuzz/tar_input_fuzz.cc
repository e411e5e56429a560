// Tar input of any shape through libarchive and the extraction writer into a private folder, within
// small limits; whatever it writes must stay inside that folder and be gone after the clean-up.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/internal/extractor.h"
#include "archive/internal/stream_reader.h"
#include "platform/scoped_temp_dir.h"

namespace {

class BytesReader final : public dovrik::archive::internal::Reader {
 public:
  BytesReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  dovrik::core::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min(n, size_ - pos_);
    std::copy_n(data_ + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovrik::archive;
  static dovrik::platform::ScopedTempDir tmp("archive-fuzz");
  std::string dest = tmp.Path() + "/out";
  auto writer = internal::Extractor::New(dovrik::core::Context::Background(), dest, 0,
                                         {.max_total_bytes = 1 << 20, .max_files = 64});
  if (!writer) std::abort();
  BytesReader input(data, size);
  auto done = internal::ExtractTar(**writer, input);
  (*writer)->Cleanup();
  std::error_code ec;
  // Nothing beside the destination, and the destination itself removed again.
  for (const auto& e : std::filesystem::directory_iterator(tmp.Path(), ec)) {
    (void)e;
    std::abort();
  }
  (void)done;
  return 0;
}
