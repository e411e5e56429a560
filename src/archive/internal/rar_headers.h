// A light walk over the block headers of a RAR 4 or RAR 5 volume set, for what libarchive's RAR
// readers do not tell: the kind of a RAR 5 file-system redirection (libarchive shows junctions and
// file copies as empty regular files, and Windows links as Unix ones), which entries or headers
// are encrypted (libarchive 3.6 passes RAR 5 ciphertext through as data), and whether the set
// goes on past the last volume present. It decodes no data and never fails: on anything it cannot
// read it stops, and what it found so far stands. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovrik::archive::internal {

// RAR 5 redirection types.
inline constexpr int kRarLinkUnix = 1;
inline constexpr int kRarLinkHard = 4;
inline constexpr int kRarLinkCopy = 5;

struct RarHeader {
  std::string name;        // as stored
  int link_type = 0;       // of the redirection record; 0: none
  std::string link_target;
  bool encrypted = false;  // an encryption record (RAR 5) or flag (RAR 4)
  // The data's CRC-32, from the header of the entry's last part, when the header has one.
  bool has_crc = false;
  uint32_t crc = 0;
  int64_t size = -1;  // the unpacked size; -1: not given
  uint64_t dictionary = 0;  // the window the decoder needs (RAR 5 files); 0: none given
};

struct RarScan {
  bool headers_encrypted = false;
  // One per entry, in archive order; the continuations of a split entry are not repeated.
  std::vector<RarHeader> entries;
  // The last volume read announces a following volume, or ends inside a split entry.
  bool continues = false;
  // The volume in which a block goes past the end of the file; empty: none.
  std::string cut;
};

// Walks the volumes in order, keeping at most max_entries entries.
RarScan ScanRarHeaders(const std::vector<std::string>& volumes, size_t max_entries);

}  // namespace dovrik::archive::internal
