// Content type detection on any bytes: never crashes, never reads outside the file, and answers a
// type of the table or none.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "organize/file_type.h"
#include "organize/internal/sniffer.h"

namespace {

// The input as a file; a read reaching outside it is a fault of the detector.
class InputFile final : public dovrik::organize::internal::Source {
 public:
  explicit InputFile(std::string_view data) : data_(data) {}
  dovrik::core::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    if (offset < 0 || n == 0 || static_cast<uint64_t>(offset) + n > data_.size()) std::abort();
    std::copy_n(data_.data() + offset, n, buf);
    return n;
  }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  InputFile file(bytes);
  auto sniffer = dovrik::organize::internal::Sniffer::Open(file, static_cast<int64_t>(size));
  if (!sniffer) return 0;
  std::string_view name = dovrik::organize::internal::Detect(*sniffer);
  if (!name.empty() && dovrik::organize::TypeByName(name) == nullptr) std::abort();
  return 0;
}
