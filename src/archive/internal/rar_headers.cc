#include "archive/internal/rar_headers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <string_view>

#include "archive/internal/reader.h"
#include "platform/unique_fd.h"

namespace dovrik::archive::internal {

namespace {

constexpr std::string_view kRar5Signature("Rar!\x1a\x07\x01\x00", 8);
constexpr std::string_view kRar4Signature("Rar!\x1a\x07\x00", 7);
// RAR 5 headers are at most 2 MiB by the format; RAR 4 ones fit their 16-bit size.
constexpr uint64_t kMaxRar5Header = 2 << 20;

uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Bounded little-endian and variable-length fields of one header held in memory.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}
  bool Vint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return false;
      auto byte = static_cast<unsigned char>(data_[pos_++]);
      out |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool Fixed(size_t n, uint64_t& out) {
    if (data_.size() - pos_ < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      out |= static_cast<uint64_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
    }
    pos_ += n;
    return true;
  }
  bool Bytes(uint64_t n, std::string_view& out) {
    if (data_.size() - pos_ < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(uint64_t n) {
    std::string_view ignored;
    return Bytes(n, ignored);
  }
  size_t Pos() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class Volume {
 public:
  explicit Volume(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (fd_ && ::fstat(fd_.Get(), &st) == 0) size_ = st.st_size;
  }
  bool Read(uint64_t n, std::string& out) {
    if (!fd_ || !Fits(n)) return false;
    if (!ReadFullAt(fd_.Get(), pos_, n, out)) return false;
    pos_ += static_cast<int64_t>(n);
    return true;
  }
  bool Seek(uint64_t skip) {
    if (!Fits(skip)) return false;
    pos_ += static_cast<int64_t>(skip);
    return true;
  }
  bool AtEnd() const { return pos_ >= size_; }
  // A block went past the end of the file.
  bool Cut() const { return cut_; }

 private:
  bool Fits(uint64_t n) {
    if (pos_ <= size_ && n <= static_cast<uint64_t>(size_ - pos_)) return true;
    cut_ = true;
    return false;
  }

  platform::UniqueFd fd_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  bool cut_ = false;
};

// What one volume ended with, for telling whether the set goes on.
struct VolumeEnd {
  bool end_says_more = false;
  bool saw_end = false;
  bool last_split_after = false;
};

// A redirection (0x05) or encryption (0x01) record in a RAR 5 file header's extra area.
void ReadRar5Extra(std::string_view extra, RarHeader& entry) {
  Fields f(extra);
  while (f.Pos() < extra.size()) {
    uint64_t size = 0, type = 0;
    if (!f.Vint(size) || size == 0) return;
    std::string_view record;
    if (!f.Bytes(size, record)) return;
    Fields r(record);
    if (!r.Vint(type)) return;
    if (type == 0x01) {
      entry.encrypted = true;
    } else if (type == 0x05) {
      uint64_t kind = 0, flags = 0, length = 0;
      std::string_view target;
      if (!r.Vint(kind) || !r.Vint(flags) || !r.Vint(length) || !r.Bytes(length, target)) return;
      entry.link_type = kind > 0 && kind < 1000 ? static_cast<int>(kind) : 1000;
      entry.link_target = std::string(target);
    }
  }
}

// False when the walk must stop (damage, encryption, or the limit).
bool ScanRar5(Volume& v, RarScan& scan, VolumeEnd& end, size_t max_entries) {
  while (!v.AtEnd()) {
    std::string crc_bytes, size_bytes, header;
    if (!v.Read(4, crc_bytes)) return false;
    // The size is a vint of at most three bytes here (2 MiB).
    uint64_t header_size = 0;
    std::string vint;
    for (int i = 0;; ++i) {
      if (i == 3 || !v.Read(1, size_bytes)) return false;
      vint += size_bytes;
      if ((static_cast<unsigned char>(size_bytes[0]) & 0x80) == 0) break;
    }
    Fields(vint).Vint(header_size);
    if (header_size == 0 || header_size > kMaxRar5Header || !v.Read(header_size, header)) {
      return false;
    }
    uint64_t want = 0;
    Fields(crc_bytes).Fixed(4, want);
    if (Crc32(vint + header) != want) return false;
    Fields f(header);
    uint64_t type = 0, flags = 0, extra_size = 0, data_size = 0;
    if (!f.Vint(type) || !f.Vint(flags)) return false;
    if ((flags & 0x0001) && !f.Vint(extra_size)) return false;
    if ((flags & 0x0002) && !f.Vint(data_size)) return false;
    if (extra_size > header.size()) return false;
    if (type == 4) {
      scan.headers_encrypted = true;
      return false;
    }
    if (type == 5) {
      uint64_t end_flags = 0;
      if (!f.Vint(end_flags)) return false;
      end.saw_end = true;
      end.end_says_more = (end_flags & 0x0001) != 0;
      return true;
    }
    if (type == 2) {
      bool split_before = (flags & 0x0008) != 0;
      end.last_split_after = (flags & 0x0010) != 0;
      uint64_t file_flags = 0, unpacked = 0, attributes = 0, ignored = 0, crc = 0, comp = 0;
      uint64_t host = 0, name_length = 0;
      std::string_view name;
      if (!f.Vint(file_flags) || !f.Vint(unpacked) || !f.Vint(attributes)) return false;
      if ((file_flags & 0x0002) && !f.Fixed(4, ignored)) return false;
      if ((file_flags & 0x0004) && !f.Fixed(4, crc)) return false;
      if (!f.Vint(comp) || !f.Vint(host) || !f.Vint(name_length) || !f.Bytes(name_length, name)) {
        return false;
      }
      if (!split_before) {
        if (scan.entries.size() >= max_entries) return false;
        RarHeader entry;
        entry.name = std::string(name);
        if ((file_flags & 0x0008) == 0 && unpacked <= static_cast<uint64_t>(INT64_MAX)) {
          entry.size = static_cast<int64_t>(unpacked);
        }
        if ((file_flags & 0x0001) == 0) {
          // 128 KiB shifted by bits 10-14, plus bits 15-19 in 32nds of that (the later form).
          uint64_t base = uint64_t{128} << 10 << ((comp >> 10) & 0x1F);
          entry.dictionary = base + base / 32 * ((comp >> 15) & 0x1F);
        }
        ReadRar5Extra(std::string_view(header).substr(header.size() - extra_size), entry);
        scan.entries.push_back(std::move(entry));
      } else if (scan.entries.empty()) {
        return false;
      }
      // The last part's header holds the whole entry's CRC-32.
      scan.entries.back().has_crc = (file_flags & 0x0004) != 0;
      scan.entries.back().crc = static_cast<uint32_t>(crc);
    }
    if (!v.Seek(data_size)) return false;
  }
  return true;
}

bool ScanRar4(Volume& v, RarScan& scan, VolumeEnd& end, size_t max_entries) {
  while (!v.AtEnd()) {
    std::string head;
    if (!v.Read(7, head)) return false;
    uint64_t crc = 0, type = 0, flags = 0, size = 0;
    Fields f(head);
    f.Fixed(2, crc);
    f.Fixed(1, type);
    f.Fixed(2, flags);
    f.Fixed(2, size);
    if (size < 7) return false;
    std::string rest;
    if (!v.Read(size - 7, rest)) return false;
    if ((Crc32(head.substr(2) + rest) & 0xFFFF) != crc) return false;
    Fields body(rest);
    uint64_t add_size = 0;
    if ((flags & 0x8000) && !body.Fixed(4, add_size)) return false;
    if (type == 0x73) {
      if (flags & 0x0080) {
        scan.headers_encrypted = true;
        return false;
      }
    } else if (type == 0x7B) {
      end.saw_end = true;
      end.end_says_more = (flags & 0x0001) != 0;
      return true;
    } else if (type == 0x74) {
      uint64_t unpacked = 0, crc = 0, ignored = 0, name_length = 0, high_pack = 0, high_unp = 0;
      end.last_split_after = (flags & 0x0002) != 0;
      // PACK_SIZE is the ADD_SIZE read above; then UNP_SIZE, HOST_OS, FILE_CRC, FTIME, UNP_VER,
      // METHOD, NAME_SIZE, ATTR.
      if (!body.Fixed(4, unpacked) || !body.Skip(1) || !body.Fixed(4, crc) || !body.Skip(4 + 1 + 1) ||
          !body.Fixed(2, name_length) || !body.Fixed(4, ignored)) {
        return false;
      }
      if ((flags & 0x0100) && (!body.Fixed(4, high_pack) || !body.Fixed(4, high_unp))) return false;
      add_size |= high_pack << 32;
      unpacked |= high_unp << 32;
      std::string_view name;
      if (!body.Bytes(name_length, name)) return false;
      if ((flags & 0x0001) == 0) {
        if (scan.entries.size() >= max_entries) return false;
        RarHeader entry;
        // A name with a Unicode form keeps its plain form before a NUL.
        entry.name = std::string(name.substr(0, name.find('\0')));
        // libarchive shows RAR 4's separators as slashes.
        std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
        entry.encrypted = (flags & 0x0004) != 0;
        if ((flags & 0x00E0) != 0x00E0) entry.size = static_cast<int64_t>(unpacked);
        scan.entries.push_back(std::move(entry));
      } else if (scan.entries.empty()) {
        return false;
      }
      scan.entries.back().has_crc = true;
      scan.entries.back().crc = static_cast<uint32_t>(crc);
    }
    if (!v.Seek(add_size)) return false;
  }
  return true;
}

}  // namespace

RarScan ScanRarHeaders(const std::vector<std::string>& volumes, size_t max_entries) {
  RarScan scan;
  VolumeEnd end;
  for (const std::string& path : volumes) {
    Volume v(path);
    end = {};
    std::string signature;
    bool whole = false;
    if (v.Read(kRar4Signature.size(), signature) && signature == kRar4Signature) {
      whole = ScanRar4(v, scan, end, max_entries);
    } else if (std::string more; signature.size() == kRar4Signature.size() && v.Read(1, more) &&
                                 signature + more == kRar5Signature) {
      whole = ScanRar5(v, scan, end, max_entries);
    }
    if (!whole) {
      if (v.Cut()) scan.cut = path;
      return scan;
    }
  }
  scan.continues = end.end_says_more || (!end.saw_end && end.last_split_after);
  return scan;
}

}  // namespace dovrik::archive::internal
