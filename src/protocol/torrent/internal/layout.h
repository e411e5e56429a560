// The payload layout of a torrent: the only source of payload paths. A torrent's names come from
// whoever made it, so the info dictionary is turned here into a list of files, each with a safe
// relative path under the task folder, its length and its place in the torrent's byte space, plus
// the piece geometry. A torrent with one name that cannot be made safe is refused as a whole; apart
// from character sanitizing no name is changed silently. Nothing here touches the disk, and every
// function is pure: safe from any thread.
//
// The info dictionary arrives already decoded as InfoDict (metainfo.h decodes it with the
// BitTorrent library), so this file and its callers need none of the library's headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::torrent {

// The largest piece length accepted (256 MiB): the library holds whole pieces in memory.
inline constexpr int64_t kMaxPieceLength = 268'435'456;

// One entry of an info dictionary's "files" list.
struct InfoFile {
  int64_t length = 0;
  std::vector<std::string> path;
  std::vector<std::string> path_utf8;  // "path.utf-8"
  std::string attr;                    // BEP 47 attributes ("p": padding)
};

// The members of an info dictionary that the layout needs.
struct InfoDict {
  int64_t meta_version = 0;  // 0 when absent
  std::string name;
  std::string name_utf8;  // "name.utf-8"
  int64_t piece_length = 0;
  int64_t pieces_size = 0;  // bytes of "pieces"
  int64_t length = 0;       // single-file torrents
  bool has_files = false;   // a "files" list is present (a multi-file torrent)
  std::vector<InfoFile> files;
  bool is_private = false;
};

struct FileEntry {
  int index = 0;
  std::string rel;    // relative path with the system's separator
  std::string slash;  // the same with "/": for comparisons, logs, selection and outputs
  int64_t length = 0;
  int64_t offset = 0;  // sum of the lengths of all earlier files
  bool padding = false;

  bool operator==(const FileEntry&) const = default;
};

class Layout {
 public:
  std::string name;              // display name: top, or the first component of the first file
  std::vector<FileEntry> files;  // in torrent order, padding files included
  int64_t piece_len = 0;
  int num_pieces = 0;
  int64_t total = 0;  // padding files included

  // The single top-level entry of the payload in the task folder; empty when a multi-file torrent
  // places its files directly there.
  const std::string& top() const { return top_; }

  // A copy rooted at root: each file's first component (when top is set) becomes root, or root is
  // put in front of every path (when it is not); top and name become root. An empty root, or top
  // itself, gives the same layout.
  Layout WithRoot(std::string_view root) const;
  // The top-level names the payload occupies: top alone, or the distinct first components of the
  // files that are not padding, in file order.
  std::vector<std::string> Units() const;

  bool operator==(const Layout&) const = default;

 private:
  friend core::Result<Layout> BuildLayout(const InfoDict*, int64_t, std::string_view);
  std::string top_;
};

// Structural checks of an info dictionary, in order: v2-only (ErrV2OnlyTorrent), "invalid pieces
// field", "invalid piece length", "piece length too large", "negative length", "torrent has no
// data" (also when the lengths overflow), "piece count does not match file lengths" (whenever v1
// piece hashes exist).
core::Result<void> ValidateInfoShape(const InfoDict& info);

// The layout of info (null: "missing torrent info"). max_name_len is security.maxFilenameLength;
// info_hash the 20-byte v1 hash, naming the payload of a torrent without a name. Path refusals wrap
// ErrUnsafeTorrentPath; nothing is partly built.
core::Result<Layout> BuildLayout(const InfoDict* info, int64_t max_name_len,
                                 std::string_view info_hash);

// One path component made safe, or a refusal wrapping ErrUnsafeTorrentPath: empty, NUL byte, "." or
// "..", absolute, drive-qualified, traversal, reserved device names, or nothing usable left after
// sanitizing. "/" and "\" inside become "_"; the sanitizer's limit is max_len when it lies in
// 1..255, else 200.
core::Result<std::string> SanitizeComponent(std::string_view component, int64_t max_len);

// Whether name is a device name Windows reserves (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9,
// LPT0-9, COM/LPT with ¹ ² ³), judging its part before the first "." without trailing spaces, in
// any case.
bool IsReservedName(std::string_view name);

// "unsafe path in torrent: <message>", wrapping ErrUnsafeTorrentPath.
core::Error UnsafePathError(std::string message);

// Every file of layout joined under the absolute task folder must pass SafeJoin and land exactly
// where the plain lexical join puts it.
core::Result<void> CheckContainment(std::string_view task_dir, const Layout& layout);

}  // namespace dovrik::torrent
