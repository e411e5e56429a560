// Content type detection from a file's bytes: which entry of the type table (file_type.h) a file
// really is, whatever its name says. File organization calls it on finished downloads to judge and
// fix their names.
//
// Pure and read-only: the file is held open only during the call, nothing is written and no state
// is kept, so calls for different files may run at the same time on any threads.
#pragma once

#include <string>

#include "core/error.h"
#include "organize/file_type.h"

namespace dovrik::organize {

// The type of the file at path (a link is followed), or null when it is empty, not a regular file
// (a directory, device, pipe or socket), or of no known type. One read of at most 64 KiB from the
// start plus a few small reads elsewhere; only a JSON candidate of up to 1 MiB and a zip's
// central directory are read further.
//
// Errors, returned unchanged for the caller to log: the file cannot be opened or its information
// read ("open <path>: ..."), or reading its first bytes fails. Damage or lies inside the file are
// never errors: they end in a container's general type (zip, mkv, ogg, mp3, cfb) or in none.
[[nodiscard]] core::Result<const FileType*> SniffFile(const std::string& path);

}  // namespace dovrik::organize
