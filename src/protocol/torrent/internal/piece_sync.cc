#include "protocol/torrent/internal/piece_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/file_path.h"
#include "platform/sys_error.h"

namespace dovrik::torrent {

namespace {

bool FileHoldsAnyPiece(const FileEntry& f, int64_t piece_len, const std::vector<uint32_t>& pieces) {
  if (f.padding || f.length <= 0) return false;
  const auto first = static_cast<uint64_t>(f.offset / piece_len);
  const auto last = static_cast<uint64_t>((f.offset + f.length - 1) / piece_len);
  auto it = std::lower_bound(pieces.begin(), pieces.end(), first);
  return it != pieces.end() && *it <= last;
}

}  // namespace

std::vector<std::string> FilesOfPieces(const Layout& lay, const std::vector<uint32_t>& pieces) {
  std::vector<std::string> out;
  if (lay.piece_len <= 0 || pieces.empty()) return out;
  for (const FileEntry& f : lay.files) {
    if (FileHoldsAnyPiece(f, lay.piece_len, pieces)) out.push_back(f.rel);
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
  if (::fsync(fd) != 0 && !(read_only && (errno == EACCES || errno == EPERM || errno == EBADF)))
    errs.push_back(platform::Errno("fsync", path));
  if (::close(fd) != 0) errs.push_back(platform::Errno("close", path));
  if (errs.empty()) return {};
  return core::Fail(core::Join(std::move(errs)));
}

core::Result<void> SyncPieceFiles(const std::string& dir, const Layout& lay,
                                  const std::vector<uint32_t>& pieces,
                                  const std::vector<bool>& aside, const std::string& part_path) {
  if (lay.piece_len <= 0 || pieces.empty()) return {};
  bool any_aside = false;
  for (size_t i = 0; i < lay.files.size(); ++i) {
    const FileEntry& f = lay.files[i];
    if (!FileHoldsAnyPiece(f, lay.piece_len, pieces)) continue;
    const bool set_aside = i < aside.size() && aside[i];
    any_aside = any_aside || set_aside;
    auto r = FsyncFile(core::JoinFilePath(dir, f.rel));
    if (!r && !(set_aside && platform::ErrnoOf(r.error()) == ENOENT)) return r;
  }
  if (any_aside && !part_path.empty()) {
    auto r = FsyncFile(core::JoinFilePath(dir, part_path));
    if (!r && platform::ErrnoOf(r.error()) != ENOENT) return r;
  }
  return {};
}

}  // namespace dovrik::torrent
