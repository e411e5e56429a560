// Opening files and folders beneath a folder descriptor without following symbolic links, for
// folders that other local users can write to (a shared download folder): a link planted there
// can then never lead a write out of the folder, and a folder planted there is never taken for
// ours. openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it (probed once),
// else one openat with O_NOFOLLOW per component. Stateless apart from the probe; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace dovrik::platform {

// Whether this kernel resolves paths with openat2 (Linux 5.6 on).
bool HaveOpenat2();

// Forces the resolution for tests: 1 openat2, 0 the O_NOFOLLOW walk, -1 the probe's answer.
void ForceOpenat2ForTesting(int use);

// Opens rel (relative, without "." or ".." components) beneath the folder dirfd with flags as for
// openat (O_CLOEXEC and O_NOFOLLOW added) and mode for a created file. A symbolic link anywhere on
// the way, the last component included, fails with ELOOP. Errors: "open <shown>: ..." with the
// system's error, so IsNotExist still tells a missing file.
[[nodiscard]] core::Result<UniqueFd> OpenBeneath(int dirfd, std::string_view rel, int flags,
                                                 mode_t mode, std::string_view shown);

// Opens the folders of rel one by one beneath dirfd, each made when missing (bits mode, narrowed by
// the umask), without following a link: a link on the way fails with ELOOP, something else that is
// not a folder with ENOTDIR. The last one's descriptor. Errors: "mkdir|open <path>: ..." (path:
// shown joined with the components so far).
[[nodiscard]] core::Result<UniqueFd> MakeDirsBeneath(int dirfd, std::string_view rel, mode_t mode,
                                                     std::string_view shown);

// Opens the folders of rel one by one beneath dirfd, each made when missing and create is set
// (bits mode, narrowed by the umask), and checks each to be a real folder of this user that
// nobody else can write to (a folder on the way that others may write to loses their write: the
// last one is refused); the last one's descriptor. Refusals wrap ErrNotOurFolder: "<path> is
// a symbolic link", "<path> is not a folder", "<path> belongs to another user", "<path> is
// writable by other users" (path: shown joined with the components so far). Other failures: the
// system's error ("mkdir|open <path>: ...").
[[nodiscard]] core::Result<UniqueFd> OwnedDirsBeneath(int dirfd, std::string_view rel, mode_t mode,
                                                      bool create, std::string_view shown);

// "not a folder of this user": the refusal of OwnedDirsBeneath, found by identity.
extern const core::Error ErrNotOurFolder;

}  // namespace dovrik::platform
