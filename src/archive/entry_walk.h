// A walk over the entries of a gzip-compressed tar file or a zip file, for callers that pick a few
// entries and write them themselves (the updater takes its executables out of a release archive).
// The readers are the ones archive::Extract runs on: our gzip decoder feeding libarchive's tar
// header reader, and our zip directory reader with its entry decoders and CRC-32 check. Runs on
// the caller's thread; nothing survives the call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace dovrik::archive {

struct WalkEntry {
  std::string name;   // as stored
  uint32_t mode = 0;  // permission bits with S_IFREG, S_IFDIR or S_IFLNK; 0 for any other kind
  int64_t size = -1;  // the declared size of a regular file; -1 when none is declared
};

// The data of the entry being visited; valid during the visit only.
class EntryData {
 public:
  virtual ~EntryData() = default;
  // Prepares the data for reading (a zip entry's local header and decoder); its failure tells a
  // damaged entry from a failing copy. Read opens too when needed.
  [[nodiscard]] virtual core::Result<void> Open() = 0;
  // Up to n bytes; 0 only at the end. A zip entry fails at its end when its CRC-32 or size
  // differ (ErrCorrupted).
  [[nodiscard]] virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Called for every entry in archive order; an error stops the walk and comes back unchanged.
using EntryVisitor = std::function<core::Result<void>(const WalkEntry& entry, EntryData& data)>;

// "archive: invalid gzip header": the file does not start a gzip stream.
extern const core::Error ErrGzipHeader;

// The tar archive in the gzip stream read from fd's position. At most max_bytes of decompressed
// stream are read; a stream that goes on fails as cut. Errors: ErrGzipHeader wrapping the cause;
// damaged gzip or tar data (ErrCorrupted and others); visit's own error.
[[nodiscard]] core::Result<void> WalkTarGz(int fd, int64_t max_bytes, const EntryVisitor& visit);

// The entries of the zip in fd (of the given size) in central-directory order. A directory of
// more than max_entries entries fails with ErrLimit before its records are read; one that cannot
// be read with ErrCorrupted; visit's own error comes back unchanged.
[[nodiscard]] core::Result<void> WalkZip(int fd, int64_t size, int64_t max_entries,
                                         const EntryVisitor& visit);

}  // namespace dovrik::archive
