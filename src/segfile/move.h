// Moves that never replace an existing file: finished downloads into their folder, task folders to
// a new place. A rename refuses to replace atomically (the kernel decides, never a check followed
// by a rename); across volumes the source is copied to a hidden stage path beside the destination,
// flushed, and then claimed with the same refusing rename, so a crash or a failure leaves the whole
// source or the whole destination. Hooks let a caller journal the two points where the move changes
// meaning. Two plain moves that do replace are here too. The functions hold no locks and keep no
// state; any thread may call them.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace dovrik::segfile {

// "the move is done but the source could not be removed entirely".
extern const core::Error ErrSourceNotRemoved;

struct MoveHooks {
  // After the copy to the stage path, before the destination is claimed; an error vetoes the move.
  std::function<core::Result<void>()> copied;
  // Right after the stage path became the destination, before the source is removed.
  std::function<void()> claimed;
  // The claim failed: the complete stage is about to be removed (a journal that said "copied"
  // must stop saying so first).
  std::function<void()> discarding;
};

// The conflict error for dst: "conflict: <dst> already exists", wrapping core::ErrConflict.
core::Error ConflictError(const std::string& dst);

// The default stage path of dst: ".<base name>.dovrik-move" in the folder of dst.
std::string DefaultStagePath(const std::string& dst);

// Renames a file or folder on one volume, never replacing dst: the conflict error when dst exists
// (also when it appears concurrently). Where the file system cannot refuse atomically, a file is
// linked to dst and then unlinked; a folder then fails. Other failures: "rename <src> <dst>:
// <system message>" carrying the errno.
[[nodiscard]] core::Result<void> RenameNoReplace(const std::string& src, const std::string& dst);
// The same between single names in folders held open (src_dir, dst_dir), so that no folder on
// either path is looked up again; src and dst are the paths that errors show.
[[nodiscard]] core::Result<void> RenameNoReplaceAt(int src_dir, const std::string& src_name,
                                                   int dst_dir, const std::string& dst_name,
                                                   const std::string& src, const std::string& dst);

// Whether err is or wraps EXDEV: a rename across volumes.
bool IsCrossDevice(const core::Error& err);

// Copies one regular file to dst (created or overwritten; a link at dst is not followed), checking
// the free space, the context between 64 MiB steps, and that the whole source arrived; dst gets the
// source's permission bits and modification time and is flushed. A failure removes dst. Errors are
// task errors of operation "move".
[[nodiscard]] core::Result<void> CopyFile(const core::Context& ctx, const std::string& src,
                                          const std::string& dst);

// CopyFile from a source already open as src_fd (opened beneath its folder by the caller); src is
// the path errors show.
[[nodiscard]] core::Result<void> CopyOpenFile(const core::Context& ctx, int src_fd,
                                              const std::string& src, const std::string& dst);

// CopyFile into a new file: dst must not exist and is created exclusively (a name taken meanwhile
// fails the open, op "move", and is left alone).
[[nodiscard]] core::Result<void> CopyFileExclusive(const core::Context& ctx, const std::string& src,
                                                   const std::string& dst);

// Moves one file without replacement: a refusing rename, else (across volumes) copy to stage
// (empty: the default), hooks.copied, claim by refusing rename, hooks.claimed, remove src. A
// failure before the claim removes the stage file and leaves src whole; after it only the removal
// of src can fail (ErrSourceNotRemoved, dst complete).
[[nodiscard]] core::Result<void> MoveFileNoReplace(const core::Context& ctx, const std::string& src,
                                                   const std::string& dst, const std::string& stage,
                                                   const MoveHooks& hooks = {});

// The same for a file or a whole folder tree. Across volumes the links inside the tree are
// recreated with their target text; trees holding pipes, sockets or devices are refused ("cannot
// move <relative path>: unsupported file type") before the claim, the source left whole.
[[nodiscard]] core::Result<void> MoveTreeNoReplace(const core::Context& ctx, const std::string& src,
                                                   const std::string& dst, const std::string& stage,
                                                   const MoveHooks& hooks = {});

// Total size of the regular files under root (root itself when it is a file); links are not
// followed.
[[nodiscard]] core::Result<int64_t> TreeSize(const std::string& root);

// Moves a file, replacing dst; across volumes through a fresh hidden sibling
// ".<base>.move-<random>" of dst. A failure leaves src untouched and no temporary file behind.
[[nodiscard]] core::Result<void> MoveFileContext(const core::Context& ctx, const std::string& src,
                                                 const std::string& dst);

// The same, but across volumes through the given path via.
[[nodiscard]] core::Result<void> MoveFileVia(const core::Context& ctx, const std::string& src,
                                             const std::string& dst, const std::string& via);

}  // namespace dovrik::segfile
