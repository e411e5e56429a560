// The working folder of a download (the folder of its part file and resume state) and the files
// in it, opened beneath the folder it hangs from without following links: "<folder>/.dovrik/<id>"
// hangs from the download folder, any other working folder (one in a common temporary folder)
// from its parent. Each folder from there down must be a real folder of this user that nobody
// else can write to, so a link or folder another local user planted in a shared download folder
// is refused rather than written through. Every open walks again from the hanging folder, so a
// folder swapped between two opens is found out too. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace dovrik::segfile {

// The folder dir hangs from and dir relative to it: ("/d", ".dovrik/t1") for "/d/.dovrik/t1",
// ("/tmp/x", "t1") for "/tmp/x/t1".
std::pair<std::string, std::string> WorkDirRoot(const std::string& dir);

// Opens the working folder dir; with create the hanging folder and its parents are made (0700)
// when missing, and the folders below it too (0700). Refusals (a link, a folder of another user or
// one others can write to) are task errors of kind unsafe_path, operation "write": "unsafe working
// folder: <path> is a symbolic link". Other failures: the system's error.
core::Result<platform::UniqueFd> OpenWorkDir(const std::string& dir, bool create);

// Opens the file at path (a name in a working folder) with flags (O_NOFOLLOW added) and mode;
// refuses a link or anything but a regular file at that name ("unsafe working folder: <path> is
// not a regular file") and the folder's own refusals. A missing file without O_CREAT is the
// system's not-found error. *dir (when given) receives the folder's descriptor.
core::Result<platform::UniqueFd> OpenWorkFile(const std::string& path, int flags, mode_t mode,
                                              platform::UniqueFd* dir = nullptr);

}  // namespace dovrik::segfile
