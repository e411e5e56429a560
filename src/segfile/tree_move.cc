// Moves of whole folder trees, and the staged move's shared ending.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/errors.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "segfile/internal/move_util.h"
#include "segfile/move.h"
#include "segfile/part_file.h"

namespace dovrik::segfile {
namespace internal {

// A missing path is no error, since remove_all then just removes nothing; callers can clear a
// stage that may not exist. Links in the tree are removed, not followed. After a failure part of
// the tree may already be gone.
core::Result<void> RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return core::Fail(platform::Errno("remove", path, ec.value()));
  return {};
}

// The ending of a staged move: the finished copy at stage takes the name dst, that name is made
// durable, and only then is src removed. If the rename fails, src is untouched and the stage is
// discarded. Any later failure leaves dst in place and is reported as SourceNotRemovedError.
core::Result<void> Claim(const std::string& src, const std::string& dst, const std::string& stage,
                         const MoveHooks& hooks, bool tree) {
  // The hook runs while the stage still exists, before its removal.
  auto discard = [&] {
    if (hooks.discarding) hooks.discarding();
    if (tree) {
      (void)RemoveTree(stage);
    } else {
      ::unlink(stage.c_str());
    }
  };
  if (auto r = RenameNoReplace(stage, dst); !r) {
    discard();
    // A conflict goes back unwrapped, so that callers can still recognise a taken name.
    if (core::Is(r.error(), core::ErrConflict)) return r;
    return core::Fail(MoveIOError(r.error()));
  }
  // Until the new entry is on the disk, a crash could lose it; the source must outlive that.
  if (auto r = platform::SyncDir(platform::ParentDir(dst)); !r) {
    // Nothing is discarded here: the stage has already become dst.
    return core::Fail(SourceNotRemovedError(r.error()));
  }
  // Runs once dst is durable and before the source goes.
  if (hooks.claimed) hooks.claimed();
  core::Result<void> removed;
  if (tree) {
    removed = RemoveTree(src);
  } else if (::unlink(src.c_str()) != 0) {
    removed = core::Fail(platform::Errno("remove", src));
  }
  if (!removed) return core::Fail(SourceNotRemovedError(removed.error()));
  return {};
}

}  // namespace internal

namespace {

using internal::MoveIOError;

// The entry names of a folder in lexical order.
core::Result<std::vector<std::string>> ListSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::Fail(platform::Errno("open", dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells the two apart, so
  // it must be 0 beforehand.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved first because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return core::Fail(platform::Errno("read", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Visits root and everything below it depth first, each folder before its entries, entries in
// lexical order; fn gets the path, the path relative to root ("" for root) and the lstat result.
template <class Fn>
core::Result<void> Walk(const std::string& path, const std::string& rel, Fn& fn) {
  // lstat reports a link as a link, so a link to a folder is visited but never descended into.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(platform::Errno("lstat", path));
  if (auto r = fn(path, rel, st); !r) return r;
  if (!S_ISDIR(st.st_mode)) return {};
  auto names = ListSorted(path);
  if (!names) return core::Fail(names.error());
  for (const std::string& name : *names) {
    // Below root "/a" the file "/a/b/c" gets the relative path "b/c"; the test for an empty rel
    // avoids a leading slash.
    if (auto r = Walk(path + "/" + name, rel.empty() ? name : rel + "/" + name, fn); !r) return r;
  }
  return {};
}

// Only the link's text is read, so a dangling link is copied like any other.
core::Result<void> CopyLink(const std::string& path, const std::string& target) {
  std::error_code ec;
  std::filesystem::path text = std::filesystem::read_symlink(path, ec);
  if (ec) return core::Fail(platform::Errno("readlink", path, ec.value()));
  if (::symlink(text.c_str(), target.c_str()) != 0) {
    return core::Fail(platform::Errno("symlink", target));
  }
  return {};
}

core::Result<void> CopyTree(const core::Context& ctx, const std::string& src,
                            const std::string& to) {
  auto visit = [&](const std::string& path, const std::string& rel,
                   const struct stat& st) -> core::Result<void> {
    // The root has an empty rel and maps to the stage itself.
    std::string target = rel.empty() ? to : to + "/" + rel;
    if (S_ISDIR(st.st_mode)) {
      // The owner's bits are added because entries must be created inside: a source folder of mode
      // 0555 is requested as 0755.
      if (auto r = platform::MakeDirs(target, (st.st_mode & 07777) | 0700); !r) return r;
      return {};
    }
    if (S_ISREG(st.st_mode)) return internal::CopyFileImpl(ctx, path, target, /*exclusive=*/true);
    // A link keeps its target text as written: a relative link inside the tree still points into
    // it, and nothing it points at is copied or followed.
    if (S_ISLNK(st.st_mode)) return CopyLink(path, target);
    return core::Fail(core::NewError(core::ErrorKind::kIO, "move",
                                     fmt::format("cannot move {}: unsupported file type", rel)));
  };
  auto r = Walk(src, "", visit);
  // Errors that are task errors already, such as the unsupported type above, pass unchanged; plain
  // system errors are wrapped.
  if (!r && !core::As<core::TaskError>(r.error())) return core::Fail(MoveIOError(r.error()));
  return r;
}

}  // namespace

// Counts the full length of regular files only: files of 10 and 20 bytes beside a link give 30.
core::Result<int64_t> TreeSize(const std::string& root) {
  int64_t total = 0;
  auto visit = [&](const std::string&, const std::string&,
                   const struct stat& st) -> core::Result<void> {
    if (S_ISREG(st.st_mode)) total += st.st_size;
    return {};
  };
  if (auto r = Walk(root, "", visit); !r) return core::Fail(r.error());
  return total;
}

core::Result<void> MoveTreeNoReplace(const core::Context& ctx, const std::string& src,
                                     const std::string& dst, const std::string& stage_path,
                                     const MoveHooks& hooks) {
  if (ctx.IsDone()) return core::Fail(internal::CanceledError(ctx));
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return core::Fail(MoveIOError(platform::Errno("lstat", src)));
  // A link to a folder also takes this way, since lstat does not follow it.
  if (!S_ISDIR(st.st_mode)) return MoveFileNoReplace(ctx, src, dst, stage_path, hooks);

  auto renamed = RenameNoReplace(src, dst);
  // A plain rename needs no stage, so no hook is called.
  if (renamed) return {};
  if (core::Is(renamed.error(), core::ErrConflict)) return renamed;
  if (!IsCrossDevice(renamed.error())) return core::Fail(MoveIOError(renamed.error()));

  const std::string stage = stage_path.empty() ? DefaultStagePath(dst) : stage_path;
  // The final rename refuses a taken name anyway; asking now avoids copying a whole tree for
  // nothing.
  auto exists = internal::Exists(dst);
  if (!exists) return core::Fail(MoveIOError(exists.error()));
  if (*exists) return core::Fail(ConflictError(dst));

  auto total = TreeSize(src);
  if (!total) return core::Fail(MoveIOError(total.error()));
  if (auto r = CheckFreeSpace(platform::ParentDir(dst), *total); !r) return r;
  // Files are copied with exclusive creation, so leftovers of an interrupted move at this path
  // would make the copy fail.
  if (auto r = internal::RemoveTree(stage); !r) return core::Fail(MoveIOError(r.error()));
  if (auto r = CopyTree(ctx, src, stage); !r) {
    (void)internal::RemoveTree(stage);
    return r;
  }
  // A refusal by this hook still undoes everything: the copy is removed and src has not been
  // touched.
  if (hooks.copied) {
    if (auto r = hooks.copied(); !r) {
      (void)internal::RemoveTree(stage);
      return r;
    }
  }
  return internal::Claim(src, dst, stage, hooks, /*tree=*/true);
}

}  // namespace dovrik::segfile
