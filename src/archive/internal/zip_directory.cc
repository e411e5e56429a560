/*
 * Reads a zip file's central directory into a list of ZipEntry without touching the entries' data.
 * ReadZipDirectory searches the tail of the file for the end record, switches to the zip64 record
 * where the plain fields are saturated, checks count and position against the limit and the file
 * size, and then parses the headers one by one. DosTime and ModeOf convert each header's time and
 * attributes. Reading goes through a ReadAtFunc, so the source need not be a file descriptor.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "archive/archive.h"
#include "archive/internal/reader.h"
#include "archive/internal/zip_reader.h"

namespace dovrik::archive::internal {

namespace {

core::Error NotZipError(std::string_view what) {
  return BadDataError(fmt::format("zip: {}", what));
}

// Years count from 1980 and tm_year from 1900, hence the 80; seconds are stored halved. Date
// 0x0021 is the first day of 1980, and time 0xBF7D is 23:59:58. A date of 0, with no month or day,
// gives no time. The fields are read as UTC, so the result does not depend on the machine's time
// zone.
FileTime DosTime(uint16_t date, uint16_t time) {
  std::tm tm{};
  tm.tm_year = ((date >> 9) & 0x7F) + 80;
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = (time >> 11) & 0x1F;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  if (tm.tm_mon < 0 || tm.tm_mday == 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

uint32_t ModeOf(uint16_t made_by, uint32_t external, const std::string& name) {
  uint32_t mode;
  if ((made_by >> 8) == 3 || (made_by >> 8) == 19) {  // Unix, macOS
    // Unix hosts keep the file mode in the upper half: 0x81A40000 gives 0100644. Types other than
    // folder and link, including none, become a regular file with the same permission bits.
    mode = external >> 16;
    uint32_t type = mode & S_IFMT;
    if (type != S_IFDIR && type != S_IFLNK) mode = (mode & 07777) | S_IFREG;
  } else if (external & 0x10) {  // MS-DOS folder
    mode = S_IFDIR | 0777;
  } else {
    mode = S_IFREG | ((external & 0x01) ? 0444 : 0666);
  }
  // A trailing separator makes the entry a folder whatever its attributes say; the permission bits
  // stay.
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) mode = S_IFDIR | (mode & 07777);
  return mode;
}

}  // namespace

core::Result<std::vector<ZipEntry>> ReadZipDirectory(int fd, int64_t size, int64_t max_entries) {
  return ReadZipDirectory(FdReadAt(fd), size, max_entries);
}

core::Result<std::vector<ZipEntry>> ReadZipDirectory(const ReadAtFunc& read_at, int64_t size,
                                                     int64_t max_entries) {
  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  int64_t tail = std::min<int64_t>(size, 22 + 65535);
  std::string buf;
  if (tail < 22 || !read_at(size - tail, static_cast<size_t>(tail), buf)) {
    return core::Fail(NotZipError("not a valid zip file"));
  }
  size_t at = std::string::npos;
  // Scans backwards from the last position where a whole 22-byte record fits, which is where it
  // lies when there is no comment. The fields read below are therefore inside buf.
  for (size_t i = buf.size() - 22 + 1; i-- > 0;) {
    if (buf.compare(i, 4, "PK\x05\x06", 4) == 0) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return core::Fail(NotZipError("not a valid zip file"));
  int64_t end_offset = size - tail + static_cast<int64_t>(at);
  uint64_t count = Le16(buf, at + 10);
  uint64_t dir_size = Le32(buf, at + 12);
  uint64_t dir_offset = Le32(buf, at + 16);
  // A saturated field can also be a real value, such as exactly 65535 entries, so without a zip64
  // locator in the 20 bytes before the end record the plain values stand.
  if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
    std::string locator;
    if (end_offset >= 20 && read_at(end_offset - 20, 20, locator) &&
        locator.compare(0, 4, "PK\x06\x07", 4) == 0) {
      std::string record;
      uint64_t record_offset = Le64(locator, 8);
      // Compared while still unsigned, as an offset above INT64_MAX would turn negative in the
      // cast.
      if (record_offset > static_cast<uint64_t>(size) ||
          !read_at(static_cast<int64_t>(record_offset), 56, record) ||
          record.compare(0, 4, "PK\x06\x06", 4) != 0) {
        return core::Fail(NotZipError("invalid zip64 end record"));
      }
      count = Le64(record, 32);
      dir_size = Le64(record, 40);
      dir_offset = Le64(record, 48);
    }
  }
  // Has to precede the reserve below, which allocates for count entries. The clamp keeps a count
  // above INT64_MAX from turning negative and passing.
  if (static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX)) > max_entries) {
    return core::Fail(core::Annotate(
        ErrLimit, fmt::format("{} entries, the limit is {}", count, max_entries)));
  }
  // Subtracting instead of adding keeps two huge zip64 values from wrapping round to a small sum.
  if (dir_offset > static_cast<uint64_t>(size) || dir_size > static_cast<uint64_t>(size) - dir_offset) {
    return core::Fail(NotZipError("central directory outside the file"));
  }
  std::string dir;
  if (!read_at(static_cast<int64_t>(dir_offset), static_cast<size_t>(dir_size), dir)) {
    return core::Fail(NotZipError("cannot read the central directory"));
  }
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<size_t>(count));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // pos never passes dir.size(), because the lengths are checked before it advances, so this
    // subtraction cannot wrap.
    if (dir.size() - pos < 46 || dir.compare(pos, 4, "PK\x01\x02", 4) != 0) {
      return core::Fail(NotZipError("invalid central directory header"));
    }
    ZipEntry e;
    uint16_t made_by = Le16(dir, pos + 4);
    e.flags = Le16(dir, pos + 8);
    e.method = Le16(dir, pos + 10);
    e.dos_time = Le16(dir, pos + 12);
    uint16_t dos_date = Le16(dir, pos + 14);
    e.crc32 = Le32(dir, pos + 16);
    e.compressed = Le32(dir, pos + 20);
    e.uncompressed = Le32(dir, pos + 24);
    size_t name_len = Le16(dir, pos + 28), extra_len = Le16(dir, pos + 30),
           comment_len = Le16(dir, pos + 32);
    uint32_t external = Le32(dir, pos + 38);
    e.local_offset = Le32(dir, pos + 42);
    if (dir.size() - pos - 46 < name_len + extra_len + comment_len) {
      return core::Fail(NotZipError("invalid central directory header"));
    }
    e.name = dir.substr(pos + 46, name_len);
    e.extra = dir.substr(pos + 46 + name_len, extra_len);
    e.mtime = DosTime(dos_date, e.dos_time);
    // Zip64 sizes and offset, and the extended timestamp, from the extra field.
    for (size_t x = 0; x + 4 <= e.extra.size();) {
      uint16_t id = Le16(e.extra, x);
      size_t len = Le16(e.extra, x + 2);
      // A field that overruns the extra data ends the scan but keeps the entry and what was read
      // so far.
      if (len > e.extra.size() - x - 4) break;
      std::string_view data(e.extra.data() + x + 4, len);
      if (id == 0x0001) {
        size_t field = 0;
        for (uint64_t* value : {&e.uncompressed, &e.compressed, &e.local_offset}) {
          // The zip64 field holds only the saturated values, packed in this order. If just
          // local_offset is 0xFFFFFFFF, its value is at offset 0 of data, not 16.
          if (*value != 0xFFFFFFFF) continue;
          if (field + 8 > data.size()) return core::Fail(NotZipError("invalid zip64 extra field"));
          *value = Le64(data, field);
          field += 8;
        }
      } else if (id == 0x5455 && len >= 5 && (data[0] & 1)) {
        // Bit 0 of the first byte says that a modification time follows. It replaces the DOS time,
        // which has steps of two seconds, and is signed: 0xFFFFFFFF is one second before 1970.
        e.mtime = std::chrono::system_clock::from_time_t(static_cast<int32_t>(Le32(data, 1)));
      }
      x += 4 + len;
    }
    e.mode = ModeOf(made_by, external, e.name);
    entries.push_back(std::move(e));
    pos += 46 + name_len + extra_len + comment_len;
  }
  return entries;
}

}  // namespace dovrik::archive::internal
