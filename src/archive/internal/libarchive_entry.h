// Small pieces shared by the readers that drive libarchive (tar, 7z, RAR): the owner of a read
// handle, opening a volume set, what an entry header gives us, and an entry's data.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "archive/internal/extractor.h"
#include "archive/internal/reader.h"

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

// The current entry's data as libarchive decodes it, block by block; gaps between blocks (holes
// of sparse entries) come as zeros, as archive_read_data fills them. With pad_to >= 0, a hole at
// the end counts up to that size too, which archive_read_data leaves out.
class LibarchiveData final : public Reader {
 public:
  LibarchiveData(struct archive* a, std::function<core::Error()> error, int64_t pad_to = -1)
      : a_(a), error_(std::move(error)), pad_to_(pad_to) {}
  LibarchiveData(struct archive* a, LibarchiveError error)
      : LibarchiveData(a, [a, error] { return error(a); }) {}

  core::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    // An empty block before the end is no end of the data.
    while (left_ == 0 && hole_ == 0 && !eof_) {
      const void* block = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(a_, &block, &len, &offset);
      if (rc == ARCHIVE_EOF) {
        eof_ = true;
        offset = std::max<int64_t>(pos_, pad_to_);
        len = 0;
      } else if (rc != ARCHIVE_OK) {
        return core::Fail(error_());
      }
      if (offset < pos_) return core::Fail(BadDataError("data blocks out of order"));
      hole_ = offset - pos_;
      block_ = static_cast<const char*>(block);
      left_ = len;
    }
    size_t k;
    if (hole_ > 0) {
      k = static_cast<size_t>(std::min<int64_t>(hole_, static_cast<int64_t>(n)));
      std::memset(buf, 0, k);
      hole_ -= static_cast<int64_t>(k);
    } else {
      k = std::min(left_, n);
      if (k == 0) return 0;
      std::memcpy(buf, block_, k);
      block_ += k;
      left_ -= k;
    }
    pos_ += static_cast<int64_t>(k);
    return k;
  }

 private:
  struct archive* a_;
  std::function<core::Error()> error_;
  int64_t pad_to_;
  int64_t pos_ = 0;   // of the entry's data handed out
  int64_t hole_ = 0;  // zeros owed before block_
  const char* block_ = nullptr;
  size_t left_ = 0;
  bool eof_ = false;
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
