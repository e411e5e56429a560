// Small pieces shared by the readers that drive libarchive (tar, 7z, RAR): the owner of a read
// handle, opening a volume set, what an entry header gives us, and an entry's data.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "archive/internal/extractor.h"

namespace dovrik::archive::internal {

struct ArchiveReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveReadPtr = std::unique_ptr<struct archive, ArchiveReadFree>;

// How a reader turns libarchive's current failure into an error of its own kinds.
using LibarchiveError = core::Error (*)(struct archive*);

// The volumes read as one stream, in order, by the given format readers.
inline core::Result<ArchiveReadPtr> OpenVolumes(const std::vector<std::string>& volumes,
                                                std::initializer_list<int (*)(struct archive*)> formats,
                                                LibarchiveError error) {
  ArchiveReadPtr a(archive_read_new());
  if (!a) return core::Fail(core::Error::New("archive: cannot create the libarchive reader"));
  for (auto support : formats) support(a.get());
  std::vector<const char*> names;
  for (const std::string& v : volumes) names.push_back(v.c_str());
  names.push_back(nullptr);
  if (archive_read_open_filenames(a.get(), names.data(), 64 * 1024) != ARCHIVE_OK) {
    return core::Fail(error(a.get()));
  }
  return a;
}

// The current entry's data as libarchive decodes it.
class LibarchiveData final : public Reader {
 public:
  LibarchiveData(struct archive* a, LibarchiveError error) : a_(a), error_(error) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    la_ssize_t got = archive_read_data(a_, buf, n);
    if (got < 0) return core::Fail(error_(a_));
    return static_cast<size_t>(got);
  }

 private:
  struct archive* a_;
  LibarchiveError error_;
};

// A link target stored as the entry's data: at most 4,097 bytes of it.
inline core::Result<std::string> ReadLinkData(struct archive* a, LibarchiveError error) {
  std::string target(4097, '\0');
  la_ssize_t got = archive_read_data(a, target.data(), target.size());
  if (got < 0) return core::Fail(error(a));
  target.resize(static_cast<size_t>(got));
  return target;
}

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
