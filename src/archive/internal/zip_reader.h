// Our zip reader: the central directory (Zip64 included) read from a random-access file, entries
// opened by their local headers, methods 0 (stored), 8 (DEFLATE), 12 (bzip2), 93 (zstd) and 95
// (xz), and both kinds of zip encryption (traditional PKWARE and WinZip AES AE-1/AE-2). Written
// here rather than taken from libarchive because callers need to tell a missing password, a wrong
// password, an unsupported feature and damage apart, which libarchive's zip errors do not allow.
// Runs on the caller's thread; nothing survives the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/entry_walk.h"
#include "archive/internal/check_reader.h"
#include "archive/internal/extractor.h"
#include "core/error.h"

namespace dovrik::archive::internal {

// Little-endian fields of zip records; at + width must lie within b.
inline uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
inline uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Le16(b, at)) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}
inline uint64_t Le64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(Le32(b, at)) | static_cast<uint64_t>(Le32(b, at + 4)) << 32;
}

// What the reader uses of a central-directory record.
struct ZipEntry {
  std::string name;
  uint16_t flags = 0;  // bit 0 encrypted, bit 3 data descriptor, bit 6 strong encryption
  uint16_t method = 0;
  uint16_t dos_time = 0;
  FileTime mtime;
  uint32_t crc32 = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  std::string extra;
  uint32_t mode = 0;  // permission bits with S_IFDIR or S_IFLNK where the attributes say so
  uint64_t local_offset = 0;
};

inline constexpr uint64_t kMaxZipEntryBytes = uint64_t{256} << 30;

// The entries of the zip in fd (of the given size), in central-directory order. A directory that
// cannot be read is ErrBadData. Entry counts above max_entries fail with ErrLimit before the
// records are read.
[[nodiscard]] core::Result<std::vector<ZipEntry>> ReadZipDirectory(int fd, int64_t size,
                                                                   int64_t max_entries);
// The same over any random-access reader of the file's bytes.
[[nodiscard]] core::Result<std::vector<ZipEntry>> ReadZipDirectory(const ReadAtFunc& read_at,
                                                                   int64_t size,
                                                                   int64_t max_entries);

// The first `limit` bytes of the unencrypted entry e decompressed (fewer when the entry is
// shorter), unchecked by its CRC-32 since the rest is never read. An encrypted entry is
// ErrPasswordRequired, an unknown method ErrUnsupported, damage ErrBadData or ErrUnexpectedEnd.
[[nodiscard]] core::Result<std::string> ReadZipPrefix(const ReadAtFunc& read_at, int64_t size,
                                                      const ZipEntry& e, size_t limit);

// Extracts the zip at path through the writer; size_hint stands for the file's size when it cannot
// be read.
[[nodiscard]] core::Result<void> ExtractZip(EntryWriter& writer, const std::string& path,
                                            int64_t size_hint);

struct EntryStream;

// The data of one entry of the zip in fd, opened (local header, decryption, decompressor) on
// the first Open or Read. With map_errors, failures come as the package's sentinels (a CRC-32
// mismatch as ErrCorrupted), as the public entry walk hands them out.
class ZipEntryData final : public archive::EntryData {
 public:
  ZipEntryData(const EntryWriter& writer, int fd, int64_t size, const ZipEntry& e, bool map_errors);
  ~ZipEntryData() override;
  [[nodiscard]] core::Result<void> Open() override;
  [[nodiscard]] core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  const EntryWriter& writer_;
  int fd_;
  int64_t size_;
  const ZipEntry& e_;
  bool map_errors_;
  std::unique_ptr<EntryStream> stream_;
};

// Visits entries in order with their lazily opened data, stopping at the writer's context or the
// first error of visit.
[[nodiscard]] core::Result<void> WalkZipEntries(
    const EntryWriter& writer, int fd, int64_t size, const std::vector<ZipEntry>& entries,
    bool map_errors,
    const std::function<core::Result<void>(const ZipEntry&, ZipEntryData&)>& visit);

}  // namespace dovrik::archive::internal
