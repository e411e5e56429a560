/*
 * Turns a task ID into a file path, reads torrent files under a size cap, and writes them
 * atomically. The write gets its path from StoredTorrentPath, so an ID that ValidTaskID rejects
 * ends in an error before the disk is touched. The read takes a finished path and tests the open
 * descriptor, so the file it checks is the one it reads.
 */
#include "protocol/torrent/internal/torrent_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/file_path.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "protocol/torrent/internal/metainfo.h"

namespace dovrik::torrent {

namespace {

bool ValidTaskID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Neither a dot nor a slash passes, so an ID cannot lead out of dir: "../x" fails on its first
    // character.
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> StoredTorrentPath(std::string_view dir, std::string_view task_id) {
  if (!ValidTaskID(task_id)) return std::nullopt;
  return core::JoinFilePath(dir, std::string(task_id) + ".torrent");
}

core::Result<std::string> ReadTorrentFile(const std::string& path) {
  // Non-blocking, so that a FIFO put in the file's place cannot hang the caller before the
  // regular-file test.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::Fail(platform::Errno("open", path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return core::Fail(platform::Errno("stat", path));
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Errorf("{} is not a regular file", path));
  if (st.st_size > kMaxTorrentFileSize) {
    return core::Fail(core::Errorf("{} is larger than {} bytes", path, kMaxTorrentFileSize));
  }
  std::string out;
  // The spare byte lets an unchanged file reach its end without a resize: 5 bytes get a 6-byte
  // buffer, and the read after the fifth returns 0. It also keeps the size above zero for an empty
  // file, so doubling works.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  const size_t cap = static_cast<size_t>(kMaxTorrentFileSize) + 1;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= cap) break;
      // Reached only when the file yields more bytes than fstat reported.
      out.resize(std::min(cap, out.size() * 2));
    }
    ssize_t n = ::read(fd.Get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(platform::Errno("read", path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

core::Result<void> WriteStoredTorrent(std::string_view dir, std::string_view task_id,
                                      std::string_view bytes) {
  auto path = StoredTorrentPath(dir, task_id);
  if (!path)
    return core::Fail(core::Errorf("task ID {} has no stored torrent file", core::Quote(task_id)));
  return platform::WriteFileAtomic(*path, bytes, 0600);
}

}  // namespace dovrik::torrent
