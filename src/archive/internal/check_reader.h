// A reader that counts and checksums an entry's data as it is read: the declared length, then
// (when asked) the CRC-32, after an optional last step (the AES authentication check). Serves the
// zip reader and the 7z reader. One thread at a time.
#pragma once

#include <isa-l/crc.h>

#include <cstdint>
#include <functional>

#include "archive/archive.h"
#include "archive/internal/reader.h"
#include "core/error.h"

namespace dovrik::archive::internal {

// "checksum mismatch": an entry's data does not match its CRC-32. Never leaves the package: the
// readers turn it into a wrong password or damage.
extern const core::Error ErrChecksumMismatch;

// A data checksum that failed: with a password, maybe the password was wrong.
inline core::Error ChecksumError(bool password, const core::Error& err) {
  if (!password) return core::Annotate(ErrCorrupted, err.Message());
  return core::WithMessage(ErrWrongPassword, fmt::format("{} (or corrupted archive): {}",
                                                         ErrWrongPassword.Message(), err.Message()));
}

class CheckReader final : public Reader {
 public:
  CheckReader(Reader& r, uint32_t want, bool check_crc, int64_t size,
              std::function<core::Result<void>()> finish)
      : r_(r), want_(want), check_crc_(check_crc), size_(size), finish_(std::move(finish)) {}

  core::Result<size_t> Read(char* buf, size_t n) override {
    if (done_) return 0;
    auto got = r_.Read(buf, n);
    if (!got) {
      // Damage that the decompressor met first is reported as the failed authentication it
      // also is, when the entry carries an authentication code.
      if (finish_ && (core::Is(got.error(), ErrBadData) || core::Is(got.error(), ErrUnexpectedEnd))) {
        done_ = true;
        if (auto r = finish_(); !r) return core::Fail(r.error());
      }
      return got;
    }
    crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(buf), *got);
    n_ += static_cast<int64_t>(*got);
    if (size_ >= 0 && n_ > size_) {
      return core::Fail(core::Annotate(ErrCorrupted, "entry longer than declared"));
    }
    if (*got > 0) return got;
    done_ = true;
    if (finish_) {
      if (auto r = finish_(); !r) return core::Fail(r.error());
    }
    if (size_ >= 0 && n_ != size_) {
      return core::Fail(core::Annotate(ErrCorrupted, "entry shorter than declared"));
    }
    if (check_crc_ && crc_ != want_) return core::Fail(ErrChecksumMismatch);
    return 0;
  }

 private:
  Reader& r_;
  uint32_t want_;
  bool check_crc_;
  int64_t size_;
  std::function<core::Result<void>()> finish_;
  uint32_t crc_ = 0;
  int64_t n_ = 0;
  bool done_ = false;
};

}  // namespace dovrik::archive::internal
