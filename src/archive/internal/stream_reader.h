// The reader of tar archives and single compressed streams (gz, bz2, xz, zst): the decoder is ours,
// the tar headers are read by libarchive's tar reader fed through our read callback. A compressed
// stream whose first 512 bytes are a tar header is read as a tar archive, otherwise it becomes one
// file. Runs on the caller's thread; nothing survives the call.
#pragma once

#include <string>
#include <string_view>

#include "archive/internal/extractor.h"
#include "archive/internal/reader.h"
#include "core/error.h"

namespace dovrik::archive::internal {

// Extracts the file at path of the given format ("tar", "gz", "bz2", "xz", "zst") through the
// writer. The name is "tar", "tar." and the compression, or the compression alone for a single
// file; it is set on failure too.
struct StreamOutcome {
  std::string name;
  core::Error err;
};
StreamOutcome ExtractStream(Extractor& writer, const std::string& path, const std::string& format);

// Reads a tar archive from the stream to its end.
[[nodiscard]] core::Result<void> ExtractTar(EntryWriter& writer, Reader& stream);

// The name of the file that a single compressed file becomes; stored_name is the gzip header's.
std::string SingleName(const std::string& archive_path, std::string_view stored_name);

// Decoder and tar failures to the package's sentinels: damaged data and early ends become
// ErrCorrupted; the writer's sentinels and everything else pass unchanged.
[[nodiscard]] core::Error MapStreamError(core::Error err);

}  // namespace dovrik::archive::internal
