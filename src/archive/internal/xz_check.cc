/*
 * Walks the streams of an xz file from last to first and checks their dictionary sizes without
 * decompressing anything. CheckXZDictionaries keeps in `end` where the unchecked part of the file
 * stops: it strips zero padding there, reads the footer, finds the index through the footer, and
 * finds the stream's start and blocks through the index. CheckXZBlockHeader then parses each
 * block's filter list and compares LZMA2 dictionaries with the limit. The start of one stream
 * becomes the `end` for the one before it.
 */
#include "archive/internal/xz_check.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/internal/reader.h"

namespace dovrik::archive::internal {

namespace {

core::Error StructureError(std::string_view what) {
  return core::Annotate(ErrCorrupted, fmt::format("xz {}", what));
}

// The xz multibyte integer at pos, within end: 7 bits a byte, at most 9 bytes, no trailing zero
// byte unless it is the only one.
std::optional<uint64_t> ReadVarint(std::string_view b, size_t& pos, size_t end) {
  // On success pos stands just past the integer. Nine bytes carry 63 bits, so the shifts stay
  // within 64. The bytes 0x80 0x01 give 0 | 1 << 7 = 128, while 0x80 0x00 is refused.
  uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= end || pos >= b.size()) return std::nullopt;
    auto byte = static_cast<unsigned char>(b[pos++]);
    if (i > 0 && byte == 0) return std::nullopt;
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Needs a prop of at most 40, which the caller checks first. Sizes alternate between 2 and 3 times
// a power of two: 0 gives 2 << 11 = 4 KiB, 1 gives 6 KiB, 36 gives 2 << 29 = 1 GiB. The formula
// would make 40 exactly 4 GiB; the format defines it as one byte less.
uint64_t DictionarySize(unsigned prop) {
  if (prop == 40) return 0xFFFFFFFFu;
  return static_cast<uint64_t>(2 + (prop & 1)) << (prop / 2 + 11);
}

}  // namespace

core::Result<void> CheckXZDictionaries(int fd, int64_t size, uint64_t limit) {
  int64_t end = size;
  int streams = 0;
  std::string buf;
  while (true) {
    if (end <= 0) return {};
    while (end >= 4) {
      if (!ReadFullAt(fd, end - 4, 4, buf)) return core::Fail(StructureError("padding"));
      if (buf != std::string_view("\0\0\0\0", 4)) break;
      end -= 4;
    }
    // A file of nothing but zeros also gets here with end 0, but with no stream seen it falls
    // through to the footer error.
    if (end == 0 && streams > 0) return {};
    if (end < 24) return core::Fail(StructureError("stream footer"));
    if (!ReadFullAt(fd, end - 12, 12, buf) || buf.substr(10, 2) != "YZ") {
      return core::Fail(StructureError("stream footer"));
    }
    uint32_t backward = static_cast<uint32_t>(static_cast<unsigned char>(buf[4])) |
                        static_cast<uint32_t>(static_cast<unsigned char>(buf[5])) << 8 |
                        static_cast<uint32_t>(static_cast<unsigned char>(buf[6])) << 16 |
                        static_cast<uint32_t>(static_cast<unsigned char>(buf[7])) << 24;
    // The footer stores the index size in units of four bytes, less one: a stored 1 means (1 + 1)
    // * 4 = 8 bytes, the smallest index accepted below. The upper bound caps what is read into
    // memory.
    int64_t index_size = (static_cast<int64_t>(backward) + 1) * 4;
    int64_t index_start = end - 12 - index_size;
    if (index_size < 8 || index_size > (int64_t{64} << 20) || index_start < 12) {
      return core::Fail(StructureError("index"));
    }
    std::string index;
    if (!ReadFullAt(fd, index_start, static_cast<size_t>(index_size), index) || index[0] != 0) {
      return core::Fail(StructureError("index"));
    }
    size_t pos = 1;
    // The last four bytes of the index are its CRC32, so no integer may run into them.
    size_t limit_pos = index.size() - 4;
    auto records = ReadVarint(index, pos, limit_pos);
    if (!records) return core::Fail(StructureError("index"));
    std::vector<uint64_t> unpadded;
    int64_t blocks_total = 0;
    // A huge record count cannot keep this loop going: every record uses up at least two bytes of
    // the index.
    for (uint64_t i = 0; i < *records; ++i) {
      auto unpadded_size = ReadVarint(index, pos, limit_pos);
      if (!unpadded_size) return core::Fail(StructureError("index record"));
      auto uncompressed = ReadVarint(index, pos, limit_pos);
      if (!uncompressed || *unpadded_size == 0 || *unpadded_size > static_cast<uint64_t>(size)) {
        return core::Fail(StructureError("index record"));
      }
      unpadded.push_back(*unpadded_size);
      // Blocks are padded to four bytes but recorded without the padding: 61 takes up 64.
      // Comparing the sum with the file size after every record keeps it from overflowing.
      blocks_total += static_cast<int64_t>((*unpadded_size + 3) & ~uint64_t{3});
      if (blocks_total > size) return core::Fail(StructureError("index"));
    }
    int64_t stream_start = index_start - blocks_total - 12;
    if (stream_start < 0) return core::Fail(StructureError("index"));
    if (!ReadFullAt(fd, stream_start, 12, buf) || buf.substr(0, 6) != std::string_view("\xFD" "7zXZ\0", 6)) {
      return core::Fail(StructureError("stream header"));
    }
    int64_t offset = stream_start + 12;
    for (uint64_t size_of_block : unpadded) {
      if (auto r = CheckXZBlockHeader(fd, offset, limit); !r) return core::Fail(r.error());
      offset += static_cast<int64_t>((size_of_block + 3) & ~uint64_t{3});
    }
    ++streams;
    end = stream_start;
  }
}

core::Result<void> CheckXZBlockHeader(int fd, int64_t offset, uint64_t limit) {
  const auto bad = core::Fail(core::Annotate(ErrCorrupted, "xz block header"));
  std::string header;
  if (!ReadFullAt(fd, offset, 1, header) || header[0] == 0) return bad;
  size_t header_size = (static_cast<size_t>(static_cast<unsigned char>(header[0])) + 1) * 4;
  if (!ReadFullAt(fd, offset, header_size, header)) return bad;
  auto flags = static_cast<unsigned char>(header[1]);
  size_t pos = 2;
  size_t end = header_size - 4;
  if ((flags & 0x40) && !ReadVarint(header, pos, end)) return bad;
  if ((flags & 0x80) && !ReadVarint(header, pos, end)) return bad;
  int filters = (flags & 3) + 1;
  for (int i = 0; i < filters; ++i) {
    auto id = ReadVarint(header, pos, end);
    if (!id) return bad;
    auto props_size = ReadVarint(header, pos, end);
    // ReadVarint leaves pos at or below end, so the subtraction cannot wrap.
    if (!props_size || *props_size > end - pos) return bad;
    if (*id == 0x21) {
      if (*props_size != 1) return bad;
      auto prop = static_cast<unsigned char>(header[pos]);
      if (prop > 40) return bad;
      uint64_t dict = DictionarySize(prop);
      if (dict > limit) {
        return core::Fail(core::Annotate(
            ErrUnsupported, fmt::format("the xz stream needs a {} MiB dictionary (at most {} MiB)",
                                        dict >> 20, limit >> 20)));
      }
    }
    pos += static_cast<size_t>(*props_size);
  }
  return {};
}

}  // namespace dovrik::archive::internal
