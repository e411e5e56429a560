// Small pieces shared by the readers that drive libarchive (tar, 7z): the owner of a read handle
// and what an entry header gives us.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <memory>
#include <string>

#include "archive/internal/extractor.h"

namespace dovrik::archive::internal {

struct ArchiveReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveReadPtr = std::unique_ptr<struct archive, ArchiveReadFree>;

// The stored name: UTF-8 where libarchive can give it, else the raw bytes.
inline std::string EntryName(struct archive_entry* e) {
  if (const char* utf8 = archive_entry_pathname_utf8(e)) return utf8;
  if (const char* raw = archive_entry_pathname(e)) return raw;
  return {};
}

inline FileTime EntryMTime(struct archive_entry* e) {
  if (!archive_entry_mtime_is_set(e)) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(archive_entry_mtime(e)) +
          std::chrono::nanoseconds(archive_entry_mtime_nsec(e))));
}

}  // namespace dovrik::archive::internal
