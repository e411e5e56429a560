// Helpers of the detector's tests: an in-memory file that logs every read and can fail them, and
// builders of small zip and compound-file fixtures with the fields the tests lie about.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "organize/internal/sniffer.h"

namespace dovrik::organize::internal {

// Serves a string; every read is logged, and reads from fail_from on fail with an I/O error.
class MemSource final : public Source {
 public:
  explicit MemSource(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    reads.emplace_back(offset, n);
    if (fail_from && offset + static_cast<int64_t>(n) > *fail_from) {
      return core::Fail(core::Error::New("read: input/output error"));
    }
    if (offset < 0 || static_cast<uint64_t>(offset) >= data_.size()) return 0;
    size_t take = std::min(n, data_.size() - static_cast<size_t>(offset));
    std::copy_n(data_.data() + offset, take, buf);
    return take;
  }
  int64_t Size() const { return static_cast<int64_t>(data_.size()); }

  std::vector<std::pair<int64_t, size_t>> reads;  // (offset, length) asked for
  std::optional<int64_t> fail_from;               // reads reaching past this offset fail

 private:
  std::string data_;
};

struct Detected {
  std::string type;
  std::vector<std::pair<int64_t, size_t>> reads;  // the head's first
  // The bytes asked for after the head.
  int64_t BytesBeyondHead() const {
    int64_t sum = 0;
    for (size_t i = 1; i < reads.size(); ++i) sum += static_cast<int64_t>(reads[i].second);
    return sum;
  }
};

// Detects the type of a file holding bytes, checking that no read leaves the file.
inline Detected DetectBytes(const std::string& bytes) {
  MemSource file(bytes);
  auto sniffer = Sniffer::Open(file, file.Size());
  if (!sniffer) {
    ADD_FAILURE() << sniffer.error().Message();
    return {};
  }
  Detected out{std::string(Detect(*sniffer)), file.reads};
  for (const auto& [offset, n] : out.reads) {
    EXPECT_TRUE(offset >= 0 && n > 0 && offset + static_cast<int64_t>(n) <= file.Size())
        << "read of " << n << " at " << offset << " in " << file.Size() << " bytes";
  }
  return out;
}

struct DetectCase {
  const char* name;
  std::string bytes;
  std::string want;  // empty: no type
};

// The most a detection reads past the head outside a zip directory and a JSON check: a disk image
// trailer (4), a PE header (24), the end of a prefixed PDF (1,024), a compound-file directory
// sector (4,096) and the start of ID3-tagged audio (4).
inline constexpr int64_t kSmallReads = 4 + 24 + 1024 + 4096 + 4;

inline void ExpectDetected(const std::vector<DetectCase>& cases) {
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Detected got = DetectBytes(c.bytes);
    EXPECT_EQ(got.type, c.want);
    if (!c.bytes.starts_with("PK") && got.type != "json" && got.type != "text") {
      EXPECT_LE(got.BytesBeyondHead(), kSmallReads);
    }
  }
}

// bytes padded with filler up to size.
inline std::string Pad(std::string bytes, size_t size, char filler = '\0') {
  bytes.resize(std::max(size, bytes.size()), filler);
  return bytes;
}

inline std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

inline std::string Le16s(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string Le32s(uint32_t v) { return Le16s(static_cast<uint16_t>(v)) + Le16s(v >> 16); }
inline std::string Be32s(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A PE file whose header at pe_offset has the given characteristics (0x2000: a library).
inline std::string PeFile(uint32_t pe_offset, uint16_t characteristics, size_t size = 512) {
  std::string b = Pad(Pad("MZ", 60) + Le32s(pe_offset), pe_offset);
  b += std::string("PE\0\0", 4) + std::string(18, '\0') + Le16s(characteristics);
  return Pad(b, size);
}

// An ISO media file whose first box declares box_size (0: its real size) and holds these brands.
inline std::string IsoFile(const std::string& major, const std::string& compatible = "",
                           uint32_t box_size = 0) {
  uint32_t size = box_size ? box_size : static_cast<uint32_t>(16 + compatible.size());
  return Pad(Be32s(size) + "ftyp" + major + std::string("\0\0\x02\0", 4) + compatible, 64);
}

// An ID3v2.3 tag of tag_size bytes (flags 0x10: a footer follows) before the audio bytes.
inline std::string Id3File(uint32_t tag_size, uint8_t flags, const std::string& audio) {
  std::string size = {
      static_cast<char>((tag_size >> 21) & 0x7F), static_cast<char>((tag_size >> 14) & 0x7F),
      static_cast<char>((tag_size >> 7) & 0x7F), static_cast<char>(tag_size & 0x7F)};
  std::string b = Pad(std::string("ID3\x03\0", 5) + static_cast<char>(flags) + size, 10 + tag_size);
  return b + audio + std::string(16, '\x55');
}

// Raw DEFLATE, as zip's method 8 stores it.
inline std::string Deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct ZipMember {
  std::string name;
  std::string data;
  bool deflate = false;
  bool encrypted = false;  // the flag only: the data stays as given
};

// A zip of the members in order, with an archive comment; total_entries overrides the count the
// end record declares.
inline std::string BuildZip(const std::vector<ZipMember>& members, const std::string& comment = "",
                            std::optional<uint16_t> total_entries = std::nullopt) {
  std::string out, dir;
  for (const ZipMember& m : members) {
    std::string stored = m.deflate ? Deflate(m.data) : m.data;
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    std::string common = Le16s(m.encrypted ? 1 : 0) + Le16s(m.deflate ? 8 : 0) + Le32s(0) +
                         Le32s(crc) + Le32s(static_cast<uint32_t>(stored.size())) +
                         Le32s(static_cast<uint32_t>(m.data.size())) +
                         Le16s(static_cast<uint16_t>(m.name.size())) + Le16s(0);
    uint32_t offset = static_cast<uint32_t>(out.size());
    out += "PK\x03\x04" + Le16s(20) + common + m.name + stored;
    dir += "PK\x01\x02" + Le16s(20) + Le16s(20) + common + Le16s(0) + Le16s(0) + Le16s(0) +
           Le32s(0) + Le32s(offset) + m.name;
  }
  uint16_t count = total_entries.value_or(static_cast<uint16_t>(members.size()));
  uint32_t dir_offset = static_cast<uint32_t>(out.size());
  out += dir;
  out += std::string("PK\x05\x06", 4) + Le16s(0) + Le16s(0) + Le16s(count) + Le16s(count) +
         Le32s(static_cast<uint32_t>(dir.size())) + Le32s(dir_offset) +
         Le16s(static_cast<uint16_t>(comment.size())) + comment;
  return out;
}

// One directory entry of a compound file.
struct CfbEntry {
  std::string name;  // ASCII, written as UTF-16LE
  uint8_t type = 2;  // 1 storage, 2 stream, 5 root
  uint32_t left = 0xFFFFFFFF, right = 0xFFFFFFFF, child = 0xFFFFFFFF;
  std::string clsid = std::string(16, '\0');
};

inline std::string CfbDirEntry(const CfbEntry& e) {
  std::string name;
  for (char c : e.name) name += std::string{c, '\0'};
  name.resize(64, '\0');
  std::string out = name + Le16s(static_cast<uint16_t>(e.name.empty() ? 0 : 2 * e.name.size() + 2));
  out += static_cast<char>(e.type);
  out += '\x01';
  out += Le32s(e.left) + Le32s(e.right) + Le32s(e.child) + e.clsid;
  out.resize(128, '\0');
  return out;
}

// A compound file whose directory (the entries, root first) fills sector dir_sector.
inline std::string BuildCfb(const std::vector<CfbEntry>& entries, uint16_t shift = 9,
                            uint32_t dir_sector = 1) {
  const size_t sector = size_t{1} << shift;
  std::string header = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(16, '\0') + Le16s(0x3E) +
                       Le16s(shift == 9 ? 3 : 4) + Le16s(0xFFFE) + Le16s(shift) + Le16s(6);
  header.resize(48, '\0');
  header += Le32s(dir_sector);
  header.resize(sector, '\0');
  std::string dir;
  for (const CfbEntry& e : entries) dir += CfbDirEntry(e);
  dir.resize(sector, '\0');
  std::string out = header + std::string(dir_sector * sector, '\0') + dir;
  return out;
}

}  // namespace dovrik::organize::internal
