// Metalink 3.0 and Metalink 4 (RFC 5854) documents: the records a document is read into and Parse,
// which reads one document's bytes in a single pass over expat without building a tree.
//
// The reader is strict about the document as a whole (size, well-formedness, declarations, depth,
// roots, the root's name) and tolerant of details: a bad URL, hash, size, name or date costs only
// that element and adds a warning text. Parse never fetches anything and never touches the file
// system. The preparer and the link-list importer call it. Pure: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/task.h"

namespace dovrik::metalink {

inline constexpr size_t kMaxDocumentSize = 8'388'608;
inline constexpr size_t kMaxDepth = 64;
inline constexpr size_t kMaxText = 65'536;
inline constexpr size_t kMaxFiles = 10'000;
inline constexpr size_t kMaxURLsPerFile = 1'000;
inline constexpr size_t kMaxWarnings = 100;
inline constexpr size_t kMaxURLLength = 16'384;
inline constexpr int kNoPriority = 999'999;

// Failures of Parse, compared with core::Is through the wrapping:
extern const core::Error ErrDocumentTooLarge;  // "metalink: document too large"
extern const core::Error ErrNotMetalink;       // "metalink: not a metalink document"
extern const core::Error
    ErrDeclarations;                     // "metalink: DTD and entity declarations are not allowed"
extern const core::Error ErrInvalidXML;  // "metalink: invalid XML"

struct URL {
  std::string url;              // trimmed
  int priority = kNoPriority;   // 1 is best
  std::string location;         // two lower-case letters, or ""
  int64_t max_connections = 0;  // 0: none asked for
  std::string type;             // lower case, at most 16 bytes
  int64_t order = 0;            // position among the document's accepted URLs, from 1
};

struct MetaURL {
  std::string url;
  std::string media_type;  // lower case; "torrent" for torrent links
  int priority = kNoPriority;
  std::string name;  // at most 1024 bytes
};

struct File {
  std::string name;  // cleaned relative path with "/" separators; never empty
  int64_t size = -1;
  std::vector<core::Checksum> hashes;  // one per algorithm, strongest first
  std::vector<URL> urls;               // best first
  std::vector<MetaURL> meta_urls;      // document order
  int64_t piece_hashes = 0;            // counted only, never kept
};

struct Metalink {
  int version = 4;
  std::string generator;
  std::string origin;      // as the document states it; never validated or fetched
  core::Time published{};  // zero when absent or unreadable
  std::vector<File> files;
  std::vector<std::string> warnings;  // at most kMaxWarnings and one closing text
};

// The strength rank of a canonical algorithm name: 0 for sha512 (strongest) to 9 for crc32; names
// outside the ranking come last.
int HashRank(std::string_view algo);

// Reads one document. Errors: ErrDocumentTooLarge ("... (%d bytes, limit 8388608)") past 8 MiB,
// ErrDeclarations for any DTD, entity or other "<!" declaration, ErrInvalidXML for a document that
// is not well-formed, nests deeper than 64 elements, has several roots or an encoding outside
// UTF-8, ASCII, Windows-1252 and ISO 8859-1, ErrNotMetalink without a root named metalink.
core::Result<Metalink> Parse(std::string_view data);

}  // namespace dovrik::metalink
