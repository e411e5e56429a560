// The 7z reader: libarchive's 7-Zip reader driven over the whole volume set (split sets are read as
// one stream), with the entry count and declared sizes checked against the limits before anything
// is written. libarchive cannot decrypt 7z: encrypted archives are refused with the password
// sentinels. Runs on the caller's thread; nothing survives the call.
#pragma once

#include <string>
#include <vector>

#include "archive/internal/extractor.h"
#include "core/error.h"

namespace dovrik::archive::internal {

// Extracts the 7z whose first volume is path through the writer; volumes receives the volume files
// read (on failure too).
[[nodiscard]] core::Result<void> Extract7z(Extractor& writer, const std::string& path,
                                           std::vector<std::string>& volumes);

}  // namespace dovrik::archive::internal
