// Reads an xz file's structure from its end (footers, indexes, stream and block headers) and
// refuses any block whose LZMA2 dictionary exceeds a limit, before a decoder is ever started on the
// file: a decoder would otherwise allocate the dictionary the file asks for. Stateless.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace dovrik::archive::internal {

inline constexpr uint64_t kXZDictionaryLimit = uint64_t{1} << 30;

// Every stream of the open file of the given size, walked backwards. Damaged structures fail with
// ErrCorrupted ("xz stream footer", "xz index", ...), a larger dictionary with ErrUnsupported.
[[nodiscard]] core::Result<void> CheckXZDictionaries(int fd, int64_t size, uint64_t limit);

// The block header at offset.
[[nodiscard]] core::Result<void> CheckXZBlockHeader(int fd, int64_t offset, uint64_t limit);

}  // namespace dovrik::archive::internal
