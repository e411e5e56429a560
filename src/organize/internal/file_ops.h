// The low-level file operations of file organization: a move that never replaces its destination
// and works across volumes, the exclusive copy of one file, the size of a path and the mapping of
// file-system failures to task errors. The quarantine, the trash, secure deletion, the cleanup and
// the task file operations build on them.
//
// Plain functions over segfile's moves (segfile/move.h); they hold no state and take no lock, so
// callers that need to serialize (the trash, the cleanup) hold their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace dovrik::organize {

// Moves a file, a link or a folder tree from src to dst without ever replacing what lies at dst.
// On one volume a refusing rename; across volumes a file is copied to a stage beside dst and
// claimed by a refusing rename, a link is recreated with its target, a folder tree is copied whole
// (its links recreated, its empty folders kept) and then the source removed. Errors, all task
// errors: io "the destination already exists" (neither side touched), unsupported "cannot move a
// special file" (a pipe, socket or device across volumes; the source untouched), canceled "move
// canceled", and file errors of op "move". A failed copy across volumes leaves nothing at dst; a
// source that cannot be removed after a complete copy is a file error with the copy kept at dst.
[[nodiscard]] core::Result<void> MoveAny(const core::Context& ctx, const std::string& src,
                                         const std::string& dst);

// Copies one regular file to dst, which must not exist (created exclusively, never through a
// link), with the permission bits perm plus 0600; the copy is flushed to the disk. The context is
// checked between steps. Errors are task errors of op "copy" (a cancelled context: canceled); a
// failed copy leaves no dst behind.
[[nodiscard]] core::Result<void> CopyFile(const core::Context& ctx, const std::string& src,
                                          const std::string& dst, mode_t perm);

// Whether err says that a rename failed because source and destination lie on different volumes
// (EXDEV).
bool IsCrossDevice(const core::Error& err);

// The bytes of the regular files at path (itself, or below it for a folder); links are not
// followed. 0 when the path cannot be read.
int64_t PathSize(const std::string& path);

// The task error of a file failure during op ("move", "copy", "delete", "trash", "restore",
// "cleanup", "quarantine"): none for none; a task error already in err's chain is returned itself
// (its own op kept); cancellation and deadline errors unchanged; otherwise permission for access
// denied, disk_full for a full disk, else io, with err's text as the message.
core::Error IOErr(std::string_view op, const core::Error& err);

}  // namespace dovrik::organize
