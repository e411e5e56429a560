// RAR 5 archives that libarchive 3.6 cannot decode though nothing in them is encrypted: entries
// that need a dictionary above its 64 MiB, up to the reader's own 1 GiB. unar's `lsar -j` lists the
// archive first, and the listing must agree with our header walk (the entries, their names, kinds
// and sizes, each size given) and stay within the writer's entry and byte ceilings before anything
// is written; then `unar -o -` writes the regular files' data back to back to a pipe in archive
// order, and each file streams through the extraction writer with its name rules, limits, CRC-32
// check and cleanup: unar itself writes nothing to disk. Links and folders are the walk's, as with
// libarchive. Encrypted archives never come here: unar takes a password only on its command line,
// where every local user can read it. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/internal/extractor.h"
#include "archive/internal/rar_headers.h"
#include "core/error.h"

namespace dovrik::archive::internal {

// The largest dictionary libarchive 3.6's RAR 5 reader decodes.
inline constexpr uint64_t kLibarchiveRarDictionary = uint64_t{64} << 20;

// Whether the walk found an entry that libarchive cannot decode and unar can: one that needs a
// dictionary above kLibarchiveRarDictionary, in an archive whose entries all give their size.
bool NeedsRarTool(const RarScan& scan);

// Extracts the set (volumes, the first one first) that scan walked through unar. Errors: ErrUnsupported
// when lsar or unar is missing; ErrLimit past the writer's ceilings; ErrCorrupted when the listing
// disagrees with the walk, when unar fails (its message) or when a file's data does not match.
[[nodiscard]] core::Result<void> ExtractRarWithTool(Extractor& writer,
                                                    const std::vector<std::string>& volumes,
                                                    const RarScan& scan);

}  // namespace dovrik::archive::internal
