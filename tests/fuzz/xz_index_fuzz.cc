// The backwards walk over an xz file's footers, indexes and block headers, on any bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "archive/archive.h"
#include "archive/internal/xz_check.h"
#include "core/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = ::memfd_create("xz-fuzz", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  auto checked = dovrik::archive::internal::CheckXZDictionaries(
      fd, static_cast<int64_t>(size), dovrik::archive::internal::kXZDictionaryLimit);
  dovrik::core::Error err = checked ? dovrik::core::Error() : checked.error();
  // Every refusal is one of the two documented kinds.
  if (err && !dovrik::core::Is(err, dovrik::archive::ErrCorrupted) &&
      !dovrik::core::Is(err, dovrik::archive::ErrUnsupported)) {
    std::abort();
  }
  return 0;
}
