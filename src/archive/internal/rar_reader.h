// The RAR reader: libarchive's RAR 4 and RAR 5 readers driven over the whole volume set, with a
// walk over the block headers of our own for what libarchive leaves out (redirection kinds,
// encryption, a set that goes on past its last volume); an archive that needs a dictionary above
// libarchive's 64 MiB goes to unar instead (rar_tool.h). Encrypted RAR is refused: no decoder that
// we may use takes the password other than on its command line. A RAR 5 entry that gives no
// unpacked size is refused: neither libarchive 3.6 nor unar 1.10 reads one. Through libarchive,
// entries are written as they are read and nothing is declared up front. Runs on the caller's thread; nothing survives the call.
#pragma once

#include <string>
#include <vector>

#include "archive/internal/extractor.h"
#include "core/error.h"

namespace dovrik::archive::internal {

// Extracts the RAR whose first volume is path through the writer; volumes receives the volume
// files read (on failure too).
[[nodiscard]] core::Result<void> ExtractRar(Extractor& writer, const std::string& path,
                                            std::vector<std::string>& volumes);

}  // namespace dovrik::archive::internal
