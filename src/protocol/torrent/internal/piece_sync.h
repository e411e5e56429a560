// Putting the payload behind a set of pieces on stable storage before the pieces are recorded as
// complete: the flush step of a task's completion commit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "protocol/torrent/internal/layout.h"

namespace dovrik::torrent {

// The relative paths of the files (not padding, not empty) that hold any of pieces (ascending),
// in layout order.
std::vector<std::string> FilesOfPieces(const Layout& lay, const std::vector<uint32_t>& pieces);

// Flushes path to stable storage; opened for reading when writing is refused, in which case a
// refused flush counts as done. The flush and close errors joined.
[[nodiscard]] core::Result<void> FsyncFile(const std::string& path);

// Flushes every file under dir that holds one of pieces (ascending); the first failure. A file
// set aside (aside[i] for lay.files[i]) may be missing: the library keeps its part of a shared
// piece in the part file at part_path (relative to dir), which is flushed too when one of them
// holds a piece and it exists.
[[nodiscard]] core::Result<void> SyncPieceFiles(const std::string& dir, const Layout& lay,
                                                const std::vector<uint32_t>& pieces,
                                                const std::vector<bool>& aside = {},
                                                const std::string& part_path = {});

}  // namespace dovrik::torrent
