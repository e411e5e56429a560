/*
 * Moves and copies files, trying a single rename first and falling back to copy, flush and rename
 * when the rename reports EXDEV. The refusing path goes through RenameNoReplace and hands its
 * finished stage to internal::Claim; the replacing path goes through MoveReplacing and MoveVia.
 * Both copy with CopyOpened, which loops over CopyStep and removes its output on failure. The
 * source is removed last, after the destination has its final name. No state is shared between
 * calls, so whatever a step needs travels in its arguments.
 */
#include "segfile/move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "core/chars.h"
#include "core/errors.h"
#include "core/id.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "segfile/internal/move_util.h"
#include "segfile/part_file.h"

namespace dovrik::segfile {

// Callers match this value with core::Is, so SourceNotRemovedError joins it to the cause instead
// of making a new error.
const core::Error ErrSourceNotRemoved =
    core::Error::New("the move is done but the source could not be removed entirely");

namespace internal {

// The context's own error is passed along as the cause, so core::Is can still find
// core::ErrCanceled under the "move" error.
core::Error CanceledError(const core::Context& ctx) {
  return core::NewError(core::ErrorKind::kCanceled, "move", "move canceled", ctx.Err());
}

core::Error MoveIOError(const core::Error& err) { return IOError("move", err); }

// Join keeps both errors findable in the chain, while the message is rebuilt as one line: the
// fixed sentence, a colon, then the removal error.
core::Error SourceNotRemovedError(const core::Error& removal) {
  return core::WithMessage(core::Join({ErrSourceNotRemoved, removal}),
                           fmt::format("{}: {}", ErrSourceNotRemoved.Message(), removal.Message()));
}

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
// returned. "/v/a.mkv" gives "a.mkv"; a path ending in a slash gives an empty name.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// A path without a slash has its sibling in the working folder, so the bare name is returned. The
// root is special because "/" plus "/" would double the slash: "/a" with name "b" gives "/b".
std::string Sibling(const std::string& path, const std::string& name) {
  if (path.find('/') == std::string::npos) return name;
  std::string dir = platform::ParentDir(path);
  return (dir == "/" ? std::string() : dir) + "/" + name;
}

// lstat makes a dangling link count as existing, since it occupies the name all the same. Only
// ENOENT means absent; another errno, such as a folder that may not be searched, is an error and
// not a "no".
core::Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return core::Fail(platform::Errno("lstat", path));
}

// AT_FDCWD makes the full paths resolve as in a plain call, so they serve both as names and as the
// text for errors.
core::Result<void> LinkRename(const std::string& src, const std::string& dst) {
  return LinkRenameAt(AT_FDCWD, src, AT_FDCWD, dst, src, dst);
}

core::Result<void> LinkRenameAt(int src_dir, const std::string& src_name, int dst_dir,
                                const std::string& dst_name, const std::string& src,
                                const std::string& dst) {
  struct stat st;
  // The link itself is examined, not its target, which matches linkat below: with flags 0 it also
  // links a symbolic link as such.
  if (::fstatat(src_dir, src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::Fail(platform::Errno("rename", src + " " + dst));
  }
  if (S_ISDIR(st.st_mode)) {
    // A folder cannot be linked, and a check followed by a rename could replace one made meanwhile.
    return core::Fail(platform::Errno("rename", src + " " + dst, ENOTSUP));
  }
  // linkat fails with EEXIST when the name is taken, so the kernel makes the check and the claim
  // in one step. From here until the unlink the file has both names.
  if (::linkat(src_dir, src_name.c_str(), dst_dir, dst_name.c_str(), 0) != 0) {
    if (errno == EEXIST) return core::Fail(ConflictError(dst));
    return core::Fail(platform::Errno("rename", src + " " + dst));
  }
  if (::unlinkat(src_dir, src_name.c_str(), 0) != 0) {
    // Taking the new link back makes src the only name again. That call may overwrite errno, so
    // the cause is saved first.
    int err = errno;
    ::unlinkat(dst_dir, dst_name.c_str(), 0);
    return core::Fail(platform::Errno("rename", src + " " + dst, err));
  }
  return {};
}

}  // namespace internal

namespace {

using internal::CanceledError;
using internal::MoveIOError;

// The context is checked once per step, so this bounds how much is copied after a cancel.
constexpr int64_t kCopyStep = 64 << 20;
// Upper limit of one copy_file_range or read call, and the size of the buffer CopyOpened
// allocates.
constexpr size_t kBufferSize = 1 << 20;

// Copies up to want bytes from in to out at their current offsets; 0 at the end of in. In-kernel
// copying where the file systems allow it, plain reads and writes otherwise.
core::Result<int64_t> CopyStep(int in, int out, int64_t want, bool* kernel_copy, char* buffer,
                               const std::string& src, const std::string& dst) {
  int64_t copied = 0;
  // Short reads and short kernel copies just go round again, so a result below want means the end
  // of in was reached. CopyOpened relies on this to stop.
  while (copied < want) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(want - copied, kBufferSize));
    if (*kernel_copy) {
      // Null offsets make the call use and advance the file positions of both descriptors. A later
      // switch to read and write therefore continues exactly where the kernel copy stopped.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
      if (n >= 0) {
        if (n == 0) break;
        copied += n;
        continue;
      }
      if (errno == EINTR) continue;
      // These codes mean that this pair of files or this kernel cannot do it, which plain reads
      // and writes may still manage. The flag belongs to the caller, so later steps do not try
      // again.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return core::Fail(platform::Errno("copy", src + " " + dst));
      }
      *kernel_copy = false;  // nothing was copied by the failed call; go on with plain reads
    }
    ssize_t n = ::read(in, buffer, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(platform::Errno("read", src));
    }
    if (n == 0) break;
    // write may take fewer bytes than offered; off keeps the rest of the buffer from being lost or
    // written twice.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buffer + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return core::Fail(platform::Errno("write", dst));
      }
      off += w;
    }
    copied += n;
  }
  return copied;
}

// Copies src to via, renames via over dst, then removes src. Since dst changes only by rename, a
// reader sees the old file or the complete new one. If the last removal fails, dst is already
// replaced and src is still there, so both hold the data.
core::Result<void> MoveVia(const core::Context& ctx, const std::string& src, const std::string& dst,
                           const std::string& via) {
  if (auto r = CopyFile(ctx, src, via); !r) {
    ::unlink(via.c_str());
    return r;
  }
  if (auto r = platform::RenameReplace(via, dst); !r) {
    ::unlink(via.c_str());
    return core::Fail(MoveIOError(r.error()));
  }
  if (::unlink(src.c_str()) != 0) return core::Fail(MoveIOError(platform::Errno("remove", src)));
  return {};
}

core::Result<void> MoveReplacing(const core::Context& ctx, const std::string& src,
                                 const std::string& dst, const std::string* via) {
  // Checked before the rename, so a canceled context stops even a move that needs no copying.
  if (ctx.IsDone()) return core::Fail(CanceledError(ctx));
  auto renamed = platform::RenameReplace(src, dst);
  if (renamed) return {};
  // Only EXDEV leads to the copy; a missing source or a denied permission would fail there too and
  // is reported at once.
  if (!IsCrossDevice(renamed.error())) return core::Fail(MoveIOError(renamed.error()));
  if (via != nullptr) return MoveVia(ctx, src, dst, *via);

  // Six random bytes become twelve hex digits, so "/v/a.mkv" gets a temporary name of
  // "/v/.a.mkv.move-" and those digits, in the same folder and so fit for a rename.
  unsigned char random[6];
  core::RandomBytes(random, sizeof random);
  std::string tmp = internal::Sibling(
      dst, fmt::format(
               ".{}.move-{}", internal::BaseName(dst),
               core::HexLower(std::string_view(reinterpret_cast<char*>(random), sizeof random))));
  // O_EXCL reserves the name with an empty file or fails if it is taken. MoveVia then fills that
  // file through CopyFile, which truncates and does not insist on a new one.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(MoveIOError(platform::Errno("create", tmp)));
  ::close(fd);
  return MoveVia(ctx, src, dst, tmp);
}

}  // namespace

core::Error ConflictError(const std::string& dst) {
  return core::Annotate(core::ErrConflict, dst + " already exists");
}

std::string DefaultStagePath(const std::string& dst) {
  return internal::Sibling(dst, fmt::format(".{}.dovrik-move", internal::BaseName(dst)));
}

core::Result<void> RenameNoReplace(const std::string& src, const std::string& dst) {
  return RenameNoReplaceAt(AT_FDCWD, src, AT_FDCWD, dst, src, dst);
}

core::Result<void> RenameNoReplaceAt(int src_dir, const std::string& src_name, int dst_dir,
                                     const std::string& dst_name, const std::string& src,
                                     const std::string& dst) {
  // RENAME_NOREPLACE makes the kernel refuse an existing target, even an empty folder, which a
  // plain rename of a folder would replace.
  if (::renameat2(src_dir, src_name.c_str(), dst_dir, dst_name.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  int err = errno;
  if (err == EEXIST || err == ENOTEMPTY) return core::Fail(ConflictError(dst));
  // File systems (and old kernels) without the flag.
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    return internal::LinkRenameAt(src_dir, src_name, dst_dir, dst_name, src, dst);
  }
  return core::Fail(platform::Errno("rename", src + " " + dst, err));
}

bool IsCrossDevice(const core::Error& err) {
  // Errors get wrapped on the way up, so the whole chain is searched. An error without a detail
  // gives a null pointer, which the cast passes on as null, and counts as no match.
  return core::Walk(err, [](const core::Error& e) {
    auto* sys = dynamic_cast<const platform::SysError*>(e.Detail().get());
    return sys != nullptr && sys->code == EXDEV;
  });
}

namespace internal {

core::Result<void> CopyFileImpl(const core::Context& ctx, const std::string& src,
                                const std::string& dst, bool exclusive) {
  // No links followed, and no wait for a writer when src is a pipe.
  platform::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) {
    // O_NOFOLLOW makes open fail with ELOOP when src is a link. It gets the same message that
    // CopyOpened gives a pipe or folder, which do open and are refused by their type.
    if (errno == ELOOP) {
      return core::Fail(
          core::NewError(core::ErrorKind::kIO, "move", src + " is not a regular file"));
    }
    return core::Fail(MoveIOError(platform::Errno("open", src)));
  }
  return CopyOpened(ctx, in.Get(), src, dst, exclusive);
}

core::Result<void> CopyOpened(const core::Context& ctx, int in_fd, const std::string& src,
                              const std::string& dst, bool exclusive) {
  // Size, mode and time are taken once, from the open descriptor, and used to the end, so renaming
  // src meanwhile cannot mix the data of two files.
  struct stat st;
  if (::fstat(in_fd, &st) != 0) return core::Fail(MoveIOError(platform::Errno("stat", src)));
  if (!S_ISREG(st.st_mode)) {
    return core::Fail(core::NewError(core::ErrorKind::kIO, "move", src + " is not a regular file"));
  }
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) & ~O_NONBLOCK);
  // Comes before dst is opened, so a lack of space neither creates dst nor truncates one that
  // exists.
  if (auto r = CheckFreeSpace(platform::ParentDir(dst), st.st_size); !r) return r;

  // With O_EXCL a taken name fails the open, and that exit does not go through fail, so the other
  // file is not unlinked.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  platform::UniqueFd out(::open(dst.c_str(), flags, 0600));
  if (!out) return core::Fail(MoveIOError(platform::Errno("create", dst)));
  // For every exit once dst is open: closes it and removes the partial file. The earlier exits
  // must not use it, since dst is not this call's file yet.
  auto fail = [&](core::Error err) -> core::Result<void> {
    out.Reset();
    ::unlink(dst.c_str());
    return core::Fail(std::move(err));
  };

  auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  bool kernel_copy = true;
  int64_t total = 0;
  while (true) {
    if (ctx.IsDone()) return fail(CanceledError(ctx));
    auto n = CopyStep(in_fd, out.Get(), kCopyStep, &kernel_copy, buffer.get(), src, dst);
    if (!n) return fail(MoveIOError(n.error()));
    total += *n;
    // A 150 MiB source gives steps of 64, 64 and 22 MiB and stops at the third. One of exactly 128
    // MiB needs a third step that returns 0.
    if (*n < kCopyStep) break;  // the end of the source
  }
  // A source that shrank or grew meanwhile would give a destination that is not the file.
  struct stat after;
  if (::fstat(in_fd, &after) != 0) return fail(MoveIOError(platform::Errno("stat", src)));
  // Both comparisons are needed. A source of 100 bytes cut to 60 during the copy shows in total;
  // one that grows to 140 after the last read still has total 100 and shows only in the second
  // fstat.
  if (total != st.st_size || after.st_size != st.st_size) {
    return fail(core::NewError(
        core::ErrorKind::kIO, "move",
        fmt::format("copy of {} is incomplete: {} of {} bytes", src, total, st.st_size)));
  }
  // The mask drops the file type bits. This follows the last write, because writing can clear the
  // set-user-ID bit, and unlike open it is not subject to the umask.
  if (::fchmod(out.Get(), st.st_mode & 07777) != 0) {
    return fail(MoveIOError(platform::Errno("chmod", dst)));
  }
  if (::fsync(out.Get()) != 0) return fail(MoveIOError(platform::Errno("fsync", dst)));
  // close can report a delayed write error, so it is checked like a write before the copy counts
  // as done.
  if (auto r = out.Close(dst); !r) return fail(MoveIOError(r.error()));
  // The first entry is the access time, the second the modification time; both get the source's
  // modification time. Set after the data, since a later write would move it again.
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(MoveIOError(platform::Errno("chtimes", dst)));
  }
  return {};
}

}  // namespace internal

core::Result<void> CopyFile(const core::Context& ctx, const std::string& src,
                            const std::string& dst) {
  return internal::CopyFileImpl(ctx, src, dst, /*exclusive=*/false);
}

core::Result<void> CopyOpenFile(const core::Context& ctx, int src_fd, const std::string& src,
                                const std::string& dst) {
  return internal::CopyOpened(ctx, src_fd, src, dst, /*exclusive=*/false);
}

core::Result<void> CopyFileExclusive(const core::Context& ctx, const std::string& src,
                                     const std::string& dst) {
  return internal::CopyFileImpl(ctx, src, dst, /*exclusive=*/true);
}

core::Result<void> MoveFileNoReplace(const core::Context& ctx, const std::string& src,
                                     const std::string& dst, const std::string& stage_path,
                                     const MoveHooks& hooks) {
  if (ctx.IsDone()) return core::Fail(CanceledError(ctx));
  auto renamed = RenameNoReplace(src, dst);
  if (renamed) return {};
  // The conflict goes back as it is, without the "move" wrapping, so its message stays "conflict:
  // <dst> already exists".
  if (core::Is(renamed.error(), core::ErrConflict)) return renamed;
  if (!IsCrossDevice(renamed.error())) return core::Fail(MoveIOError(renamed.error()));

  const std::string stage = stage_path.empty() ? DefaultStagePath(dst) : stage_path;
  // EXDEV says nothing about whether dst exists. This look only spares a useless copy; a file that
  // appears later is caught by the refusing rename of the claim.
  auto exists = internal::Exists(dst);
  if (!exists) return core::Fail(MoveIOError(exists.error()));
  if (*exists) return core::Fail(ConflictError(dst));

  // A leftover of an interrupted move; removed without following links, then created exclusively
  // so a link planted at the predictable name is never written through.
  if (auto r = internal::RemoveTree(stage); !r) return core::Fail(MoveIOError(r.error()));
  if (auto r = internal::CopyFileImpl(ctx, src, stage, /*exclusive=*/true); !r) return r;
  // An empty hook is skipped. An error from it is returned unchanged after the stage is removed,
  // and discarding is not called on this path.
  if (hooks.copied) {
    if (auto r = hooks.copied(); !r) {
      ::unlink(stage.c_str());
      return r;
    }
  }
  return internal::Claim(src, dst, stage, hooks, /*tree=*/false);
}

core::Result<void> MoveFileContext(const core::Context& ctx, const std::string& src,
                                   const std::string& dst) {
  return MoveReplacing(ctx, src, dst, nullptr);
}

core::Result<void> MoveFileVia(const core::Context& ctx, const std::string& src,
                               const std::string& dst, const std::string& via) {
  // via has to be on the volume of dst: it is renamed over dst with no second fallback, so another
  // EXDEV there fails the move and removes via.
  return MoveReplacing(ctx, src, dst, &via);
}

}  // namespace dovrik::segfile
