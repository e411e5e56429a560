// Pieces shared by the file and the tree moves of segfile/move.h. Not for other packages.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "segfile/move.h"

namespace dovrik::segfile::internal {

// The task error of a cancelled move: canceled, "move", "move canceled", cause ctx.Err().
core::Error CanceledError(const core::Context& ctx);
// IOError("move", err).
core::Error MoveIOError(const core::Error& err);
// ErrSourceNotRemoved with the removal failure: both stay testable with Is.
core::Error SourceNotRemovedError(const core::Error& removal);

std::string BaseName(const std::string& path);
// name in the folder of path.
std::string Sibling(const std::string& path, const std::string& name);
// Whether something (a dangling link included) lies at path.
core::Result<bool> Exists(const std::string& path);
// Removes whatever lies at path with everything below it, following no links; nothing there is
// fine.
core::Result<void> RemoveTree(const std::string& path);

// The rename that never replaces, for file systems that cannot refuse atomically: a hard link
// (which the kernel refuses when the name exists), then the old name removed. Folders fail
// (ENOTSUP).
core::Result<void> LinkRename(const std::string& src, const std::string& dst);
// The same between names in folders given by descriptors; src and dst are the paths shown.
core::Result<void> LinkRenameAt(int src_dir, const std::string& src_name, int dst_dir,
                                const std::string& dst_name, const std::string& src,
                                const std::string& dst);

// CopyFile; with exclusive, dst must not exist (it is created with O_EXCL).
core::Result<void> CopyFileImpl(const core::Context& ctx, const std::string& src,
                                const std::string& dst, bool exclusive);
// The same from the source already open as in_fd (src is the path errors show).
core::Result<void> CopyOpened(const core::Context& ctx, int in_fd, const std::string& src,
                              const std::string& dst, bool exclusive);

// The end of a staged move: the stage renamed to dst without replacement (on failure the stage is
// removed; a conflict is returned unchanged), dst's folder flushed, hooks.claimed, src removed.
core::Result<void> Claim(const std::string& src, const std::string& dst, const std::string& stage,
                         const MoveHooks& hooks, bool tree);

}  // namespace dovrik::segfile::internal
