// A task's stored torrent file: where it lives in the torrent data folder, its bounded read, and
// its atomic write (a crash leaves the old file or the new one, never half of one). Stateless and
// safe from any thread; writes of one task's file are serialized by their callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::torrent {

// dir/<task_id>.torrent, or none for a task ID that is not 1 to 64 ASCII letters, digits, "_" or
// "-" (nothing is read or written for such a task).
std::optional<std::string> StoredTorrentPath(std::string_view dir, std::string_view task_id);

// The bytes of a torrent file on disk. Plain errors: "<path> is not a regular file", "<path> is
// larger than 16777216 bytes", or the system's. A file that grows while it is read is cut one byte
// past the limit, which DecodeTorrent then refuses.
[[nodiscard]] core::Result<std::string> ReadTorrentFile(const std::string& path);

// Stores bytes as the task's torrent file (mode 0600, folder 0700), replacing it atomically.
// Refuses a task ID without a stored path.
[[nodiscard]] core::Result<void> WriteStoredTorrent(std::string_view dir, std::string_view task_id,
                                                    std::string_view bytes);

}  // namespace dovrik::torrent
