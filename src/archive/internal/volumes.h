// Volume sets and format detection: which file starts a set, which files follow it, and which
// format a file's first bytes show. Stateless apart from the compiled name patterns, which are
// read-only; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::archive::internal {

struct Located {
  std::string first;   // the first volume's path
  std::string format;  // as sniff reports it
};

// The first volume of the set that path (absolute) belongs to, examined and sniffed.
[[nodiscard]] core::Result<Located> Locate(const std::string& path);

// The volumes of the set, the first volume first; each search stops at the first missing name.
std::vector<std::string> SiblingVolumes(const std::string& first, std::string_view format);

// "%s%0*d%s": the number padded with zeros to at least width digits.
std::string VolumeName(std::string_view prefix, int width, int number, std::string_view suffix);

// Whether the path exists and is a regular file, links followed.
bool FileExists(const std::string& path);

// The format of the file's first 512 bytes.
[[nodiscard]] core::Result<std::string> SniffFile(const std::string& path);

// "zip", "7z", "rar", "gz", "bz2", "xz", "zst" or "tar"; ErrNotSupported for anything else, and
// ErrUnsupported for a split zip archive.
[[nodiscard]] core::Result<std::string> Sniff(std::string_view head);

// Whether the block is a tar header: the ustar magic, or an old-style header whose checksum field
// matches the unsigned or the signed byte sum.
bool IsTarHeader(std::string_view block);

// The last path element.
std::string BaseOfPath(const std::string& path);

}  // namespace dovrik::archive::internal
