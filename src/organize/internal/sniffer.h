// The detector behind SniffFile: the file under examination (its size and first 64 KiB), the
// ordered signature tests and the sub-detectors that look inside containers (zip, ISO media,
// Matroska, Ogg, ID3-tagged audio, compound files).
//
// A Sniffer lives for one detection on one thread. Every read past the head goes through
// Sniffer::ReadAt, which never reads outside the file and never fails the detection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::organize::internal {

inline constexpr size_t kHeadSize = 64 * 1024;

// Random access to the file's bytes; tests wrap it to count reads or make them fail.
class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes from offset into buf: their count, fewer than n only at the end of the file.
  virtual core::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) = 0;
};

class Sniffer {
 public:
  // Reads the head (min(size, 64 KiB) bytes from offset 0) from file, which must outlive the
  // sniffer. A head cut short by the end of the file is kept; a read error, or no byte at all, is
  // returned unchanged.
  [[nodiscard]] static core::Result<Sniffer> Open(Source& file, int64_t size);

  // The size taken before the head was read; every test uses it, even if the file changed since.
  int64_t Size() const { return size_; }
  std::string_view Head() const { return head_; }

  // Up to n bytes from offset: nothing when offset is negative or at or past Size() or n is not
  // positive; n limited to what remains of the file. Served from the head when it holds the
  // range. A read cut short by the end of the file gives what was read; a failed read gives
  // nothing.
  std::string ReadAt(int64_t offset, int64_t n) const;

 private:
  Sniffer(Source& file, int64_t size, std::string head)
      : file_(&file), size_(size), head_(std::move(head)) {}

  Source* file_;
  int64_t size_;
  std::string head_;
};

// The type name the ordered tests give, or empty.
std::string_view Detect(const Sniffer& s);

// The sub-detectors, each called by Detect once its container's signature matched. All but
// IsoBmff always answer a type: the container's general one when nothing more specific is found.
std::string_view ZipSubtype(const Sniffer& s);
std::string_view IsoBmff(const Sniffer& s);  // empty for an implausible first box
std::string_view Matroska(const Sniffer& s);
std::string_view Ogg(const Sniffer& s);
std::string_view Id3(const Sniffer& s);
std::string_view CompoundFile(const Sniffer& s);

// The OpenDocument or EPUB type named by the text of a "mimetype" member, or empty.
std::string_view MimetypeKind(std::string_view bytes);
// The Office Open XML type named by a "[Content_Types].xml" member, or empty.
std::string_view OoxmlKind(std::string_view bytes);
// The one-byte form of a compound-file entry name in UTF-16LE: empty when any character has a
// non-zero high byte or is a control character. An odd last byte is ignored.
std::string Utf16Name(std::string_view bytes);

}  // namespace dovrik::organize::internal
