/*
 * Moves and copies paths and turns failures into task errors. MoveAny first tries a rename that
 * refuses to replace; only when that fails for crossing volumes does it go on to recreate a link
 * or hand a file or folder to segfile. On the way out SegfileMoveError gives conflicts and special
 * files fixed messages and leaves the rest to IOErr, which CopyFile uses too when setting the mode
 * fails.
 */
#include "organize/internal/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "core/errors.h"
#include "organize/internal/fs_seam.h"
#include "organize/internal/names.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "segfile/move.h"
#include "segfile/part_file.h"

namespace dovrik::organize {
namespace {

core::Error DestinationExistsError() {
  return core::NewError(core::ErrorKind::kIO, "move", "the destination already exists");
}

core::Error SpecialFileError() {
  return core::NewError(core::ErrorKind::kUnsupported, "move", "cannot move a special file");
}

// segfile's failures in the words of this package: its conflict is "the destination already
// exists", its refusal of a pipe, socket or device inside a tree is "cannot move a special file".
core::Error SegfileMoveError(const core::Error& err) {
  if (core::Is(err, core::ErrConflict)) return DestinationExistsError();
  // The message is searched as well as the kind, so this text has to keep matching segfile's
  // wording.
  if (auto te = core::As<core::TaskError>(err);
      te && (te->kind == core::ErrorKind::kUnsupported ||
             te->message.find("unsupported file type") != std::string::npos)) {
    return SpecialFileError();
  }
  return IOErr("move", err);
}

// A link recreated at dst with the same target, then the source link removed.
core::Result<void> MoveLink(const std::string& src, const std::string& dst) {
  // readlink adds no terminator. One byte is held back for it, so n is at most PATH_MAX and the
  // write below stays inside the buffer.
  std::vector<char> target(PATH_MAX + 1);
  ssize_t n = ::readlink(src.c_str(), target.data(), target.size() - 1);
  if (n < 0) return core::Fail(IOErr("move", platform::Errno("readlink", src)));
  target[static_cast<size_t>(n)] = '\0';
  // symlink fails when anything lies at dst, even a dangling link, so this step cannot replace
  // something that appeared after MoveAny's check.
  if (::symlink(target.data(), dst.c_str()) != 0) {
    if (errno == EEXIST) return core::Fail(DestinationExistsError());
    return core::Fail(IOErr("move", platform::Errno("symlink", dst)));
  }
  // Removed last: if this fails, the link exists on both sides and nothing is lost.
  if (::unlink(src.c_str()) != 0) return core::Fail(IOErr("move", platform::Errno("remove", src)));
  return {};
}

}  // namespace

core::Result<void> MoveAny(const core::Context& ctx, const std::string& src,
                           const std::string& dst) {
  struct stat st;
  // lstat, not stat, so that a link is judged and moved as itself, even when its target is gone.
  if (::lstat(src.c_str(), &st) != 0) {
    return core::Fail(IOErr("move", platform::Errno("lstat", src)));
  }
  // An early answer only. Something may still appear at dst afterwards, and then the refusing
  // rename reports it.
  if (Exists(dst)) return core::Fail(DestinationExistsError());
  if (ctx.IsDone()) {
    return core::Fail(
        core::NewError(core::ErrorKind::kCanceled, "move", "move canceled", ctx.Err()));
  }
  auto renamed = internal::Fs().rename_no_replace(src, dst);
  if (renamed) return {};
  if (!IsCrossDevice(renamed.error())) return core::Fail(SegfileMoveError(renamed.error()));

  core::Result<void> moved;
  if (S_ISLNK(st.st_mode)) {
    moved = MoveLink(src, dst);
  } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    moved = segfile::MoveTreeNoReplace(ctx, src, dst, "");
  } else {
    return core::Fail(SpecialFileError());
  }
  if (moved) return {};
  // Here the copy at dst is complete and only the source remains, so the error must not be
  // reworded as a conflict or a special file.
  if (core::Is(moved.error(), segfile::ErrSourceNotRemoved)) {
    return core::Fail(IOErr("move", moved.error()));
  }
  return core::Fail(SegfileMoveError(moved.error()));
}

core::Result<void> CopyFile(const core::Context& ctx, const std::string& src,
                            const std::string& dst, mode_t perm) {
  auto copied = segfile::CopyFileExclusive(ctx, src, dst);
  if (!copied) {
    auto te = core::AsTaskError(copied.error());
    // A cancellation goes out as it came; other errors keep their content and only have their op
    // set to "copy".
    if (te->kind == core::ErrorKind::kCanceled) return copied;
    return core::Fail(core::Error(te->With([](core::TaskError& e) { e.op = "copy"; })));
  }
  // The mask drops the file type bits, and the owner can always read and write: 0400 becomes 0600.
  if (::chmod(dst.c_str(), (perm & 07777) | 0600) != 0) {
    // Built before the unlink, which could overwrite errno.
    core::Error err = IOErr("copy", platform::Errno("chmod", dst));
    ::unlink(dst.c_str());
    return core::Fail(err);
  }
  return {};
}

bool IsCrossDevice(const core::Error& err) { return segfile::IsCrossDevice(err); }

int64_t PathSize(const std::string& path) { return segfile::TreeSize(path).value_or(0); }

core::Error IOErr(std::string_view op, const core::Error& err) {
  if (!err) return {};
  // Tested first, so an error that already names its operation is not given a second one.
  if (core::As<core::TaskError>(err)) return core::Error(core::AsTaskError(err));
  if (core::Is(err, core::ErrCanceled) || core::Is(err, core::ErrDeadlineExceeded)) return err;
  return core::Error(segfile::IOError(op, err));
}

}  // namespace dovrik::organize
