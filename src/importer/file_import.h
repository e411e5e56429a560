// Import of files: the format by file name, torrent files passed through as one item carrying the
// file's bytes, Metalink documents as one entry per described file, everything else through Parse.
// ImportFile is what the desktop hand-off calls for a file the system opens with the program (then
// Item::AddRequest with its own destination); ParseFile serves the import route and the
// "importer.parse" service. Both run on the caller's thread; any number may run at once.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/feature_services.h"
#include "importer/internal/item.h"

namespace dovrik::importer {

inline constexpr int64_t kMaxTorrentBytes = 16'777'216;

// txt, csv, json, html, metalink or torrent by the extension of path's last element; "" when
// unknown (also for ".tar.gz" and a name without a dot).
std::string FormatForPath(std::string_view path);

// The items of a file's bytes; name (may be empty) chooses the format when format is empty or
// "auto". Torrents over 16 MiB: "torrent file is larger than %d bytes" on the field "file".
core::Result<ParseResult> ParseFile(const core::Context& ctx, std::string_view name,
                                    std::string_view bytes, std::string_view format,
                                    const ParseOptions& options);

// The items of the regular file at path (links followed), read with the default limits. Errors:
// task errors of operation "import": unsupported (an unknown extension), not_found, permission,
// io and invalid_input ("not a regular file"), and those of Parse.
core::Result<ParseResult> ImportFile(const core::Context& ctx, const std::string& path);

// The add requests of a link file, as the "importer.parse" service gives them: fails with "no
// link could be imported" and the first error entry when nothing but errors came out.
core::Result<std::vector<core::AddRequest>> ParseLinks(const core::Context& ctx,
                                                       const std::string& name,
                                                       const core::Bytes& bytes);

// "no link could be imported", the sentinel of ParseLinks.
extern const core::Error ErrNoLinks;

}  // namespace dovrik::importer
