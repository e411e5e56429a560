/*
 * Maps reads and writes at piece offsets to the torrent's files, and carries out the rename,
 * delete, move, priority and resume steps on those files. Io splits a request into file slices,
 * chooses the payload file or the shared part file from in_part_, and gets a descriptor from Open,
 * which keeps recently used ones in open_ under mu_. The whole-torrent operations change paths_,
 * save_path_, prio_ and in_part_, which Io reads without a lock, so no Io may run beside them.
 * Rename, Delete, Move and Check first empty the descriptor cache through ReleaseFiles. Errors
 * travel as errno values until SysError wraps them for the library.
 */
#include "protocol/torrent/internal/disk_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <set>
#include <string_view>

#include "core/chars.h"
#include "platform/beneath.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::torrent {
namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {

bool Absolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

std::string Join(const std::string& dir, const std::string& rel) {
  if (dir.empty()) return rel;
  return dir.back() == '/' ? dir + rel : dir + "/" + rel;
}

// Creates the directories above path; a failure shows in the open or rename that follows.
void MakeParents(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
}

// Where a payload path lives: the folder the user chose (the save path, whose own links are the
// user's and are followed) and the path below it, where no link is ever followed, so that a link
// planted in the torrent's folder can lead no read or write out of it.
struct Place {
  // For a relative path, root is the save path. For an absolute one it is the file's own folder,
  // so "/a/b/c.bin" gives root "/a/b" and rel "c.bin", while "/x" gives "/" and "x".
  std::string root, rel;
};

Place PlaceIn(const std::string& save_path, const std::string& p) {
  if (!Absolute(p)) return {save_path, p};
  const size_t slash = p.find_last_of('/');
  return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

std::string ParentOf(const std::string& rel) {
  // Gives "a/b" for "a/b/c.bin" and an empty string for a top-level name, which ParentBeneath
  // takes to mean the root itself.
  const size_t slash = rel.find_last_of('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

// With no slash, npos + 1 wraps to 0 and the whole name is returned.
std::string BaseOf(const std::string& rel) { return rel.substr(rel.find_last_of('/') + 1); }

// The errno of a failure of the platform's openers.
int ErrnoIn(const core::Error& err) {
  // An error that carries no errno becomes EIO, so that a failure can't reach the callers as 0,
  // which they read as success.
  int e = platform::ErrnoOf(err);
  return e != 0 ? e : EIO;
}

// The root folder, made first when create is set and it is missing.
platform::UniqueFd OpenRoot(const std::string& root, bool create) {
  platform::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Only a missing folder is worth creating. For other failures errno stays as open set it, and
  // callers report it.
  if (!fd && create && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(root, ec);
    fd = platform::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return fd;
}

// The folder above rel beneath root (root itself for a top-level name), made when create is set;
// errno set on failure.
platform::UniqueFd ParentBeneath(int root, const std::string& root_path, const std::string& rel,
                                 bool create) {
  const std::string parent = ParentOf(rel);
  // Duplicates root so that the caller owns the result separately and can close both descriptors.
  if (parent.empty()) return platform::UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  auto fd = create ? platform::MakeDirsBeneath(root, parent, 0755, root_path)
                   : platform::OpenBeneath(root, parent, O_RDONLY | O_DIRECTORY, 0, root_path);
  if (!fd) {
    errno = ErrnoIn(fd.error());
    return {};
  }
  return std::move(*fd);
}

// Removes the directories of rels under base that are left empty, deepest first, never through a
// link.
void RemoveEmptyDirs(const std::string& base, const std::vector<std::string>& rels) {
  // A set, since files in one folder name the same parents again and again.
  std::set<std::string> dirs;
  for (const std::string& rel : rels) {
    // "a/b/c.bin" adds "a/b" and then "a". The paths must be relative: the parent of "/" is "/"
    // itself, so an absolute path would keep this loop from ending. Delete and Move pass in
    // relative ones only.
    for (fs::path d = fs::path(rel).parent_path(); !d.empty(); d = d.parent_path())
      dirs.insert(d.string());
  }
  std::vector<std::string> order(dirs.begin(), dirs.end());
  // A folder's path is longer than that of the folder holding it, so sorting by length puts "a/b"
  // before "a", and "a" can be empty by the time its turn comes.
  std::sort(order.begin(), order.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  platform::UniqueFd root = OpenRoot(base, false);
  if (!root) return;
  for (const std::string& d : order) {
    platform::UniqueFd parent = ParentBeneath(root.Get(), base, d, false);
    // Removing a folder that still holds something fails, and the result is ignored: that is how
    // folders with other files in them survive.
    if (parent) ::unlinkat(parent.Get(), BaseOf(d).c_str(), AT_REMOVEDIR);
  }
}

// Returns 0 or the errno, kept in e before close can overwrite it.
int Fsync(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

}  // namespace

std::string PartFileName(std::string_view hex_hash) {
  return "." + std::string(hex_hash) + ".parts";
}

lt::error_code SysError(int e) { return lt::error_code(e, boost::system::system_category()); }

// Owns one descriptor and closes it with the last reference. The cache holds one reference and a
// running Io another, so dropping a cache entry doesn't close a descriptor in the middle of a read
// or write.
struct DiskFiles::Fd {
  Fd(int f, bool w) : fd(f), writable(w) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd); }
  const int fd;
  const bool writable;
};

DiskFiles::DiskFiles(const lt::storage_params& p, std::shared_ptr<void> owner, int max_open)
    : files_(p.files),
      owner_(std::move(owner)),
      part_name_(
          PartFileName(core::HexLower(std::string_view(p.info_hash.data(), p.info_hash.size())))),
      save_path_(p.path),
      max_open_(static_cast<size_t>(std::max(max_open, 1))) {
  // Names come from the mapped list when there is one, as it holds the renamed files. Sizes and
  // offsets still come from files_.
  const lt::file_storage& names = p.mapped_files ? *p.mapped_files : p.files;
  const int n = files_.num_files();
  paths_.reserve(static_cast<size_t>(n));
  prio_.assign(static_cast<size_t>(n), lt::default_priority);
  in_part_.assign(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const lt::file_index_t fi(i);
    // Must come before the OnDisk call below, which looks the path up in paths_.
    paths_.push_back(names.file_path(fi));
    // The priority list may be shorter than the file list; files past its end keep the default set
    // above.
    if (i < static_cast<int>(p.priorities.size())) prio_[static_cast<size_t>(i)] = p.priorities[fi];
    // A file set aside before any byte of it reached its place keeps its bytes in the part file;
    // one already on disk keeps being written there.
    if (!files_.pad_file_at(fi) && prio_[static_cast<size_t>(i)] == lt::dont_download)
      in_part_[static_cast<size_t>(i)] = !OnDisk(i);
  }
}

std::string DiskFiles::PathOf(int file) const {
  const std::string& p = paths_[static_cast<size_t>(file)];
  return Absolute(p) ? p : Join(save_path_, p);
}

std::string DiskFiles::PartPath() const { return Join(save_path_, part_name_); }

bool DiskFiles::OnDisk(int file) const {
  struct stat st {};
  // Every stat failure counts as "not on disk", not just a missing file.
  return ::stat(PathOf(file).c_str(), &st) == 0;
}

lt::storage_error DiskFiles::Open(int file, bool write, std::shared_ptr<Fd>& out) {
  // Held across the opening too, so two threads that miss on the same file don't each open it.
  core::MutexLock lock(mu_);
  auto it =
      std::find_if(open_.begin(), open_.end(), [&](const OpenFile& o) { return o.file == file; });
  // A writable descriptor serves reads as well. A write that finds a read-only entry goes on to
  // open the file again, and the new descriptor replaces the old one in the same entry.
  if (it != open_.end() && (it->fd->writable || !write)) {
    // The tick alone decides which entry is evicted first; last_use is kept for OpenFiles to
    // report.
    it->used = ++tick_;
    it->last_use = lt::clock_type::now();
    out = it->fd;
    return {};
  }
  const Place place =
      PlaceIn(save_path_, file < 0 ? part_name_ : paths_[static_cast<size_t>(file)]);
  // A missing root is created for a write only, so a read leaves no empty folders behind.
  platform::UniqueFd root = OpenRoot(place.root, write);
  if (!root) return lt::storage_error(SysError(errno), lt::operation_t::file_open);
  // Read-write where allowed, so that a read and the writes after it share one descriptor.
  auto opened = platform::OpenBeneath(root.Get(), place.rel, O_RDWR | (write ? O_CREAT : 0), 0644,
                                      place.root);
  // With O_CREAT set, ENOENT points to a missing folder on the way. Folders are made only then, so
  // the usual open skips that work.
  if (!opened && write && ErrnoIn(opened.error()) == ENOENT) {
    platform::UniqueFd parent = ParentBeneath(root.Get(), place.root, place.rel, true);
    if (!parent) return lt::storage_error(SysError(errno), lt::operation_t::mkdir);
    opened =
        platform::OpenBeneath(parent.Get(), BaseOf(place.rel), O_RDWR | O_CREAT, 0644, place.root);
  }
  // Records what the descriptor can do, not what was asked for: a read that managed to open
  // read-write leaves an entry that later writes can share.
  const bool writable = opened.has_value();
  if (!opened && !write) {
    const int e = ErrnoIn(opened.error());
    // Falls back to read-only just for reads refused for lack of permission or because the file
    // system is read-only. Other errors would come back the same.
    if (e == EACCES || e == EPERM || e == EROFS)
      opened = platform::OpenBeneath(root.Get(), place.rel, O_RDONLY, 0, place.root);
  }
  if (!opened)
    return lt::storage_error(SysError(ErrnoIn(opened.error())), lt::operation_t::file_open);
  auto handle = std::make_shared<Fd>(opened->Release(), writable);
  if (it == open_.end()) {
    // Evicts before adding, so the cache stays within max_open_. A replaced read-only entry takes
    // no new slot and needs no eviction.
    if (open_.size() >= max_open_) {
      auto lru =
          std::min_element(open_.begin(), open_.end(),
                           [](const OpenFile& a, const OpenFile& b) { return a.used < b.used; });
      open_.erase(lru);
    }
    open_.push_back({.file = file, .fd = nullptr, .used = 0, .last_use = {}});
    it = open_.end() - 1;
  }
  it->fd = handle;
  it->used = ++tick_;
  it->last_use = lt::clock_type::now();
  out = std::move(handle);
  return {};
}

lt::storage_error DiskFiles::Io(lt::piece_index_t piece, int offset, char* buf, int len,
                                bool write) {
  // One block can span several files. The slices come in torrent order, so buf simply advances
  // past each of them.
  for (const lt::file_slice& s : files_.map_block(piece, offset, len)) {
    auto n = static_cast<size_t>(s.size);
    if (files_.pad_file_at(s.file_index)) {
      // Pad bytes have no file behind them: reads give zeros, and writes skip over the data.
      if (!write) std::memset(buf, 0, n);
      buf += n;
      continue;
    }
    const int fi = static_cast<int>(s.file_index);
    const bool part = in_part_[static_cast<size_t>(fi)] != 0;
    // In the part file a byte sits at its offset within the whole torrent, so the files need no
    // index there. For a file starting at torrent offset 1000, slice offset 24 is position 1024 in
    // the part file and 24 in the file itself.
    off_t at = part ? files_.file_offset(s.file_index) + s.offset : s.offset;
    std::shared_ptr<Fd> fd;
    if (lt::storage_error e = Open(part ? -1 : fi, write, fd)) {
      // Open knows only its own file number, which is -1 for the part file, so the payload file is
      // named here.
      e.file(s.file_index);
      return e;
    }
    while (n > 0) {
      // The position goes with each call, so threads can share a descriptor without disturbing one
      // another. Short transfers are continued by the loop.
      ssize_t r = write ? ::pwrite(fd->fd, buf, n, at) : ::pread(fd->fd, buf, n, at);
      if (r < 0 && errno == EINTR) continue;
      // A write that makes no progress is reported as a full disk; retrying it could loop forever.
      if (r < 0 || (r == 0 && write)) {
        return lt::storage_error(SysError(r < 0 ? errno : ENOSPC), s.file_index,
                                 write ? lt::operation_t::file_write : lt::operation_t::file_read);
      }
      if (r == 0) {
        // The part file holds only what was written to it; the rest reads as nothing written.
        if (!part) {
          return lt::storage_error(boost::asio::error::eof, s.file_index,
                                   lt::operation_t::file_read);
        }
        std::memset(buf, 0, n);
        // Counts the zeros as read, which ends the loop for this slice.
        r = static_cast<ssize_t>(n);
      }
      buf += r;
      n -= static_cast<size_t>(r);
      at += r;
    }
  }
  return {};
}

void DiskFiles::ReleaseFiles() {
  // Outlives the lock's scope, so the descriptors are closed after mu_ is released and a slow
  // close doesn't hold up Open on other threads.
  std::vector<OpenFile> closing;
  {
    core::MutexLock lock(mu_);
    closing.swap(open_);
  }
}

void DiskFiles::SetMaxOpen(int max_open) {
  // Declared before the lock and therefore destroyed after it: the evicted descriptors close once
  // mu_ is free.
  std::vector<OpenFile> closing;
  core::MutexLock lock(mu_);
  max_open_ = static_cast<size_t>(std::max(max_open, 1));
  while (open_.size() > max_open_) {
    auto lru =
        std::min_element(open_.begin(), open_.end(),
                         [](const OpenFile& a, const OpenFile& b) { return a.used < b.used; });
    closing.push_back(std::move(*lru));
    open_.erase(lru);
  }
}

std::vector<lt::open_file_state> DiskFiles::OpenFiles() const {
  std::vector<lt::open_file_state> out;
  core::MutexLock lock(mu_);
  for (const OpenFile& o : open_) {
    // The part file belongs to no file index, so there is nothing to report it under.
    if (o.file < 0) continue;
    out.push_back({lt::file_index_t(o.file),
                   o.fd->writable ? lt::file_open_mode::read_write : lt::file_open_mode::read_only,
                   o.last_use});
  }
  return out;
}

lt::storage_error DiskFiles::Rename(lt::file_index_t index, const std::string& name) {
  const int fi = static_cast<int>(index);
  if (fi < 0 || fi >= files_.num_files())
    return lt::storage_error(SysError(EINVAL), index, lt::operation_t::file_rename);
  ReleaseFiles();
  const Place from = PlaceIn(save_path_, paths_[static_cast<size_t>(fi)]);
  const Place to = PlaceIn(save_path_, name);
  // Two spellings can mean one place: with save path "/d", both "a" and "/d/a" give root "/d" and
  // rel "a". Then only the table entry changes.
  if (from.root == to.root && from.rel == to.rel) {
    paths_[static_cast<size_t>(fi)] = name;
    return {};
  }
  // A file not on disk yet (its folder missing, or not there) is only renamed in the table.
  platform::UniqueFd from_root = OpenRoot(from.root, false);
  platform::UniqueFd from_dir =
      from_root ? ParentBeneath(from_root.Get(), from.root, from.rel, false) : platform::UniqueFd();
  struct stat st {};
  if (from_dir &&
      ::fstatat(from_dir.Get(), BaseOf(from.rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    platform::UniqueFd to_root = OpenRoot(to.root, true);
    platform::UniqueFd to_dir =
        to_root ? ParentBeneath(to_root.Get(), to.root, to.rel, true) : platform::UniqueFd();
    // Both names are single components looked up in folders already opened, so no link on the way
    // can redirect the move. An existing file at the target is replaced.
    if (!to_dir || ::renameat(from_dir.Get(), BaseOf(from.rel).c_str(), to_dir.Get(),
                              BaseOf(to.rel).c_str()) != 0)
      return lt::storage_error(SysError(errno), index, lt::operation_t::file_rename);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return lt::storage_error(SysError(errno), index, lt::operation_t::file_stat);
  }
  // Reached only after success, or when there was nothing to rename. On an error return the table
  // still holds the old name, which matches the disk.
  paths_[static_cast<size_t>(fi)] = name;
  return {};
}

int DiskFiles::Unlink(const std::string& p) const {
  const Place place = PlaceIn(save_path_, p);
  platform::UniqueFd root = OpenRoot(place.root, false);
  platform::UniqueFd dir =
      root ? ParentBeneath(root.Get(), place.root, place.rel, false) : platform::UniqueFd();
  // A folder on the way that is gone, or that a link took the place of, holds nothing of ours.
  if (!dir) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : errno;
  // A file that is already gone counts as removed, so deleting twice is no error.
  if (::unlinkat(dir.Get(), BaseOf(place.rel).c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

lt::storage_error DiskFiles::Delete(lt::remove_flags_t options) {
  ReleaseFiles();
  lt::storage_error err;
  if (options & lt::session_handle::delete_files) {
    std::vector<std::string> rels;
    for (int i = 0; i < files_.num_files(); ++i) {
      if (files_.pad_file_at(lt::file_index_t(i))) continue;
      // Keeps going after a failure and reports the first one, so one stubborn file doesn't leave
      // the others behind.
      if (int e = Unlink(paths_[static_cast<size_t>(i)]); e != 0 && !err)
        err = lt::storage_error(SysError(e), lt::file_index_t(i), lt::operation_t::file_remove);
      // Files at absolute paths lie outside the save path, and their folders are left alone.
      if (!Absolute(paths_[static_cast<size_t>(i)])) rels.push_back(paths_[static_cast<size_t>(i)]);
    }
    RemoveEmptyDirs(save_path_, rels);
  }
  if (options & (lt::session_handle::delete_files | lt::session_handle::delete_partfile)) {
    // The part file is at the top of the save path, so it leaves no folder to clean up. It goes
    // with the payload as well as on its own flag.
    if (int e = Unlink(part_name_); e != 0 && !err)
      err = lt::storage_error(SysError(e), lt::operation_t::file_remove);
  }
  return err;
}

lt::status_t DiskFiles::Move(const std::string& save_path, lt::move_flags_t flags,
                             std::string& path_after, lt::storage_error& err) {
  ReleaseFiles();
  // Holds for every early return below: until the end, the path in use is the old one.
  path_after = save_path_;
  struct Item {
    std::string rel;
    int file;  // -1: the part file
  };
  // Filled completely before the move begins. moved keeps pointers into this vector, so nothing
  // may be added to it later. Files at absolute paths don't depend on the save path and stay where
  // they are.
  std::vector<Item> items;
  for (int i = 0; i < files_.num_files(); ++i) {
    const std::string& p = paths_[static_cast<size_t>(i)];
    if (!files_.pad_file_at(lt::file_index_t(i)) && !Absolute(p)) items.push_back({p, i});
  }
  items.push_back({part_name_, -1});
  auto exists = [](const std::string& p) {
    struct stat st {};
    // lstat, so that a link pointing nowhere still counts as something in the way.
    return ::lstat(p.c_str(), &st) == 0;
  };
  auto fail = [&](int e, int file, lt::operation_t op) {
    err = file < 0 ? lt::storage_error(SysError(e), op)
                   : lt::storage_error(SysError(e), lt::file_index_t(file), op);
  };
  if (flags == lt::move_flags_t::fail_if_exist) {
    // Checks every target before the first rename, so a conflict returns with nothing moved.
    for (const Item& it : items) {
      if (exists(Join(save_path, it.rel))) {
        fail(EEXIST, it.file, lt::operation_t::file_rename);
        return lt::status_t::file_exist;
      }
    }
  }
  std::vector<const Item*> moved;
  for (const Item& it : items) {
    const std::string from = Join(save_path_, it.rel);
    const std::string to = Join(save_path, it.rel);
    // Files not downloaded yet have nothing to move; they will simply be created under the new
    // path.
    if (from == to || !exists(from)) continue;
    // The file at the target wins and is the one used from now on; the original stays in the old
    // folder.
    if (flags == lt::move_flags_t::dont_replace && exists(to)) continue;
    MakeParents(to);
    int e = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    lt::operation_t op = lt::operation_t::file_rename;
    if (e == EXDEV) {
      // Another file system: a copy, on stable storage before the original goes.
      std::error_code ec;
      op = lt::operation_t::file_copy;
      e = fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) ? Fsync(to)
                                                                            : ec.value();
      // Unlinks only after a copy and sync without error, so a failed copy leaves the original in
      // place.
      if (e == 0 && ::unlink(from.c_str()) != 0) e = errno;
    }
    if (e != 0) {
      fail(e, it.file, op);
      for (auto m = moved.rbegin(); m != moved.rend(); ++m)
        ::rename(Join(save_path, (*m)->rel).c_str(), Join(save_path_, (*m)->rel).c_str());
      return lt::status_t::fatal_disk_error;
    }
    moved.push_back(&it);
  }
  std::vector<std::string> rels;
  for (const Item* m : moved) rels.push_back(m->rel);
  // Uses only the paths that were moved, so folders of skipped files aren't considered on their
  // own account.
  RemoveEmptyDirs(save_path_, rels);
  // Switched last, since the joins and the folder cleanup above still need the old path.
  save_path_ = save_path;
  path_after = save_path;
  return lt::status_t::no_error;
}

lt::storage_error DiskFiles::SetPriorities(
    const lt::aux::vector<lt::download_priority_t, lt::file_index_t>& prio) {
  for (int i = 0; i < files_.num_files(); ++i) {
    const lt::file_index_t fi(i);
    const auto at = static_cast<size_t>(i);
    const lt::download_priority_t next =
        i < static_cast<int>(prio.size()) ? prio[fi] : lt::default_priority;
    if (files_.pad_file_at(fi)) {
      prio_[at] = next;
      continue;
    }
    // Only a file whose bytes are in the part file needs copying. One that was already on disk
    // when its priority dropped kept being written in place, and just its priority changes.
    if (prio_[at] == lt::dont_download && next != lt::dont_download && in_part_[at]) {
      // The file's bytes move from the part file to their place: extents with data only.
      std::shared_ptr<Fd> part;
      lt::storage_error e = Open(-1, false, part);
      // A missing part file means that nothing was set aside, so there is nothing to copy.
      if (e && e.ec != boost::system::errc::no_such_file_or_directory) {
        e.file(fi);
        return e;
      }
      if (part && files_.file_size(fi) > 0) {
        std::shared_ptr<Fd> dst;
        // Opening for writing creates the file and its folders. On failure in_part_ stays set, and
        // Io goes on using the part file for this file.
        if (lt::storage_error oe = Open(i, true, dst)) {
          oe.file(fi);
          return oe;
        }
        const off_t base = files_.file_offset(fi);
        const off_t end = base + files_.file_size(fi);
        std::vector<char> buf(1 << 20);
        for (off_t pos = base; pos < end;) {
          // Jumps over ranges never written, so the new file stays sparse there. It fails when no
          // data follows pos, which ends the copy.
          off_t data = ::lseek(part->fd, pos, SEEK_DATA);
          if (data < 0 || data >= end) break;
          // The extent may run on into the next file's bytes, so it is cut at end. A failed lseek
          // gives -1, which the next line turns into end.
          off_t hole = std::min<off_t>(::lseek(part->fd, data, SEEK_HOLE), end);
          if (hole <= data) hole = end;
          for (off_t o = data; o < hole;) {
            const auto n = static_cast<size_t>(std::min<off_t>(hole - o, off_t(buf.size())));
            ssize_t r = ::pread(part->fd, buf.data(), n, o);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            // Subtracting base turns the torrent offset back into a position in the file: with
            // base 1000, the byte at 1024 goes to 24.
            if (::pwrite(dst->fd, buf.data(), static_cast<size_t>(r), o - base) != r)
              return lt::storage_error(SysError(errno ? errno : ENOSPC), fi,
                                       lt::operation_t::file_write);
            o += r;
          }
          pos = hole;
        }
        if (::fsync(dst->fd) != 0)
          return lt::storage_error(SysError(errno), fi, lt::operation_t::partfile_move);
        ::fallocate(part->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, base, end - base);
      }
      // From here on Io goes to the file itself.
      in_part_[at] = 0;
    } else if (prio_[at] != lt::dont_download && next == lt::dont_download) {
      // The file is becoming unwanted. If it exists, writing continues in place; otherwise its
      // bytes go to the part file, and no payload file appears for it.
      in_part_[at] = !OnDisk(i);
    }
    // Applied file by file: after an error return, earlier files already have their new priority
    // while this one and later ones keep the old.
    prio_[at] = next;
  }
  return {};
}

lt::status_t DiskFiles::Check(const lt::add_torrent_params* resume) {
  ReleaseFiles();
  const bool seed = resume && (resume->flags & lt::torrent_flags::seed_mode);
  // Resume data that claims no piece, and isn't in seed mode, is treated as none at all.
  const bool has_resume = resume && (seed || !resume->have_pieces.none_set());
  const int64_t piece_len = files_.piece_length();
  for (int i = 0; i < files_.num_files(); ++i) {
    const lt::file_index_t fi(i);
    const int64_t size = files_.file_size(fi);
    // Files in the part file have no payload file to measure, and empty files have no bytes to
    // miss.
    if (files_.pad_file_at(fi) || size <= 0 || in_part_[static_cast<size_t>(i)]) continue;
    struct stat st {};
    const bool there = ::stat(PathOf(i).c_str(), &st) == 0;
    if (!has_resume) {
      // Bytes on disk that no resume data accounts for have to be hashed before they can count.
      if (there && st.st_size > 0) return lt::status_t::need_full_check;
      continue;
    }
    // The least length the file must have to hold the pieces claimed. Only sizes are compared
    // here; no content is read.
    int64_t needed = seed ? size : 0;
    if (!seed) {
      const int64_t off = files_.file_offset(fi);
      const int first = static_cast<int>(off / piece_len);
      // The last piece touching the file, cut to the length of the bitfield so that get_bit stays
      // in range.
      const int last = std::min<int>(static_cast<int>((off + size - 1) / piece_len),
                                     resume->have_pieces.size() - 1);
      for (int p = last; p >= first; --p) {
        if (resume->have_pieces.get_bit(lt::piece_index_t(p))) {
          // The highest piece held decides. With pieces of 16 bytes, a file of 40 at offset 20
          // touches pieces 1 to 3. If piece 2 is the highest held, the file must reach 3 * 16 - 20
          // = 28 bytes; with piece 3 it would be 44, cut to 40.
          needed = std::min<int64_t>(size, (int64_t{p} + 1) * piece_len - off);
          break;
        }
      }
    }
    if (needed > 0 && (!there || st.st_size < needed)) return lt::status_t::need_full_check;
  }
  if (!has_resume) {
    struct stat st {};
    // Without resume data, a part file with bytes in it is also unaccounted-for content, even when
    // no payload file exists.
    if (::stat(PartPath().c_str(), &st) == 0 && st.st_size > 0)
      return lt::status_t::need_full_check;
  }
  return lt::status_t::no_error;
}

}  // namespace dovrik::torrent
