// Decompressing readers over another reader: gzip (every member of a multi-member file), bzip2
// (concatenated streams too), xz (concatenated streams, default settings, the blocks of a stream
// on several threads when asked) and zstd (one thread,
// windows up to 128 MiB). Damaged input is reported as ErrBadData, input that ends inside a stream
// as ErrUnexpectedEnd; other failures (memory, a zstd window above the cap) are plain errors. One
// thread at a time per object.
#pragma once

#include <cstdint>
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

// How many threads the xz decoder may use and the memory above which it uses fewer. No memory
// limit ever fails a stream: the dictionaries are checked before decoding, and a stream whose
// blocks do not fit the threading limit is decoded on one thread. One-block streams and streams
// whose blocks do not record their sizes are decoded on one thread whatever is asked.
struct XZThreads {
  uint32_t threads = 1;
  uint64_t memlimit_threading = 0;
};
// One decoding thread a core, within a quarter of the memory and at most kXZThreadingMemory.
XZThreads XZThreadsByCores();
inline constexpr uint64_t kXZThreadingMemory = uint64_t{1} << 30;

[[nodiscard]] core::Result<std::unique_ptr<Reader>> NewXZReader(Reader& in,
                                                                XZThreads threading = {});
[[nodiscard]] core::Result<std::unique_ptr<Reader>> NewZstdReader(Reader& in);

}  // namespace dovrik::archive::internal
