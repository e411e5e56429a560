/*
 * Flushes to disk the payload files that a set of pieces touches. The pieces are mapped through
 * the layout to relative names, each is joined to the folder and fsynced, and the first failure
 * ends the pass.
 */
#include "protocol/torrent/piece_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/file_path.h"
#include "platform/sys_error.h"

namespace dovrik::torrent {

std::vector<std::string> FilesOfPieces(const Layout& lay, const std::vector<uint32_t>& pieces) {
  std::vector<std::string> out;
  if (lay.piece_len <= 0 || pieces.empty()) return out;
  for (const FileEntry& f : lay.files) {
    if (f.padding || f.length <= 0) continue;
    // Inclusive piece indexes: with 16384-byte pieces, 20000 bytes at offset 100000 span pieces 6
    // to 7. Without the - 1, a file ending on a piece boundary would claim the next piece.
    const auto first = static_cast<uint64_t>(f.offset / lay.piece_len);
    const auto last = static_cast<uint64_t>((f.offset + f.length - 1) / lay.piece_len);
    // The binary search needs pieces in ascending order.
    auto it = std::lower_bound(pieces.begin(), pieces.end(), first);
    if (it != pieces.end() && *it <= last) out.push_back(f.rel);
  }
  return out;
}

core::Result<void> FsyncFile(const std::string& path) {
  bool read_only = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    read_only = true;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return core::Fail(platform::Errno("open", path));
  std::vector<core::Error> errs;
  // These refusals are forgiven only on the read-only descriptor; close runs either way.
  if (::fsync(fd) != 0 && !(read_only && (errno == EACCES || errno == EPERM || errno == EBADF)))
    errs.push_back(platform::Errno("fsync", path));
  if (::close(fd) != 0) errs.push_back(platform::Errno("close", path));
  if (errs.empty()) return {};
  return core::Fail(core::Join(std::move(errs)));
}

core::Result<void> SyncPieceFiles(const std::string& dir, const Layout& lay,
                                  const std::vector<uint32_t>& pieces) {
  for (const std::string& rel : FilesOfPieces(lay, pieces)) {
    if (auto r = FsyncFile(core::JoinFilePath(dir, rel)); !r) return r;
  }
  return {};
}

}  // namespace dovrik::torrent
