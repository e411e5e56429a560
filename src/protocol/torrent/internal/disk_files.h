// The files of one torrent as the disk back end (disk_io.h) reads and writes them: pread/pwrite at
// piece offsets through a bounded cache of open descriptors, pad files as zeros, the bytes of
// files set to priority 0 in a sparse part file, and the whole-torrent operations (rename, delete,
// move, priorities, the resume check). Files are opened, made, renamed and removed beneath the
// save path without following a link below it: a link planted in the torrent's folder fails the
// operation with ELOOP instead of leading it elsewhere.
//
// Threads: Io, ReleaseFiles, SetMaxOpen and OpenFiles may run on any thread at once (mu_ guards the
// descriptor cache). Every other member function changes the file table and must run while no Io
// runs on this storage: the back end calls them behind a fence that parks all its workers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/storage_defs.hpp>

#include "core/mutex.h"

namespace dovrik::torrent {

// The part file's name in the save path, for the info hash in lower-case hex: where the bytes of
// files at priority 0 that share a piece with a wanted file wait.
std::string PartFileName(std::string_view hex_hash);

// errno e as a library error code.
libtorrent::error_code SysError(int e);

class DiskFiles {
 public:
  // files must outlive this object: owner (the torrent) keeps it alive.
  DiskFiles(const libtorrent::storage_params& p, std::shared_ptr<void> owner, int max_open);
  DiskFiles(const DiskFiles&) = delete;
  DiskFiles& operator=(const DiskFiles&) = delete;

  const libtorrent::file_storage& Files() const { return files_; }

  // Reads (or writes) len bytes at offset in piece. A read past the end of a file is an eof
  // error; a read of never-written part-file bytes gives zeros.
  libtorrent::storage_error Io(libtorrent::piece_index_t piece, int offset, char* buf, int len,
                               bool write);
  // Closes every cached descriptor; ones in use close when their last reader is done.
  void ReleaseFiles();
  // Bounds the descriptor cache (at least 1).
  void SetMaxOpen(int max_open);
  std::vector<libtorrent::open_file_state> OpenFiles() const;

  // Renames file index to name (relative to the save path, or absolute); a file not on disk yet
  // is only renamed in the table.
  libtorrent::storage_error Rename(libtorrent::file_index_t index, const std::string& name);
  // Removes the payload files (and the directories left empty) and/or the part file.
  libtorrent::storage_error Delete(libtorrent::remove_flags_t options);
  // Moves the files to save_path; on a failure the ones moved go back. The path in use after.
  libtorrent::status_t Move(const std::string& save_path, libtorrent::move_flags_t flags,
                            std::string& path_after, libtorrent::storage_error& err);
  // Applies prio (missing entries: default priority). A file leaving priority 0 gets its bytes
  // out of the part file, synced before the part file lets them go.
  libtorrent::storage_error SetPriorities(
      const libtorrent::aux::vector<libtorrent::download_priority_t, libtorrent::file_index_t>&
          prio);
  // The resume check: no_error when resume data (have pieces, seed mode) matches the files on
  // disk, or when there is none and nothing is on disk; need_full_check otherwise.
  libtorrent::status_t Check(const libtorrent::add_torrent_params* resume);

 private:
  struct Fd;
  std::string PathOf(int file) const;
  std::string PartPath() const;
  // Removes the payload path p (relative to the save path, or absolute) without following a link
  // on its way; 0 or the errno.
  int Unlink(const std::string& p) const;
  // The descriptor of file (-1: the part file), opened for writing when write, beneath the save
  // path without following links.
  libtorrent::storage_error Open(int file, bool write, std::shared_ptr<Fd>& out) EXCLUDES(mu_);
  bool OnDisk(int file) const;

  // Set at construction.
  const libtorrent::file_storage& files_;
  const std::shared_ptr<void> owner_;
  const std::string part_name_;

  // Changed only behind a fence (see above), read by Io.
  std::string save_path_;
  std::vector<std::string> paths_;  // relative to save_path_, or absolute
  std::vector<libtorrent::download_priority_t> prio_;
  std::vector<char> in_part_;  // the file's bytes live in the part file

  // The open descriptors, least recently used first out.
  mutable core::Mutex mu_;
  struct OpenFile {
    int file;
    std::shared_ptr<Fd> fd;
    uint64_t used;
    libtorrent::time_point last_use;
  };
  std::vector<OpenFile> open_ GUARDED_BY(mu_);
  uint64_t tick_ GUARDED_BY(mu_) = 0;
  size_t max_open_ GUARDED_BY(mu_);
};

}  // namespace dovrik::torrent
