// Decompressing readers over another reader: gzip (every member of a multi-member file), bzip2
// (concatenated streams too), xz (concatenated streams, default settings) and zstd (one thread,
// windows up to 128 MiB). Damaged input is reported as ErrBadData, input that ends inside a stream
// as ErrUnexpectedEnd; other failures (memory, a zstd window above the cap) are plain errors. One
// thread at a time per object.
#pragma once

#include <memory>
#include <string>

#include "archive/internal/reader.h"
#include "core/error.h"

namespace dovrik::archive::internal {

inline constexpr size_t kStreamBuffer = 64 * 1024;
inline constexpr int kZstdWindowLogMax = 27;  // 128 MiB

// Reads the first member's header at once; stored_name receives the file name it holds.
[[nodiscard]] core::Result<std::unique_ptr<Reader>> NewGzipReader(Reader& in,
                                                                  std::string& stored_name);
[[nodiscard]] core::Result<std::unique_ptr<Reader>> NewBzip2Reader(Reader& in);
// Raw DEFLATE (zip's method 8): one stream, no header.
[[nodiscard]] core::Result<std::unique_ptr<Reader>> NewDeflateReader(Reader& in);
[[nodiscard]] core::Result<std::unique_ptr<Reader>> NewXZReader(Reader& in);
[[nodiscard]] core::Result<std::unique_ptr<Reader>> NewZstdReader(Reader& in);

}  // namespace dovrik::archive::internal
