// Encrypted 7z archives through the 7-Zip program (`7zz`), which libarchive cannot decrypt. The
// password goes to the child's standard input, never its command line (readable by every local
// user through /proc). `7zz l -slt` gives the entries in archive order with their sizes, and
// `7zz x -so` writes the files' data back to back in that order, so every file streams through
// the extraction writer with its limits and cleanup; the child is killed when the writer stops.
// Runs on the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "archive/internal/extractor.h"
#include "core/error.h"

namespace dovrik::archive::internal {

// Extracts the 7z set (volumes, the first one first) with writer's password.
[[nodiscard]] core::Result<void> Extract7zWithTool(Extractor& writer,
                                                   const std::vector<std::string>& volumes,
                                                   bool split);

}  // namespace dovrik::archive::internal
