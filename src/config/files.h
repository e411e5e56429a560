// The crash-safe write and the size-limited read of per-user files, as the configuration package
// offers them to its callers (settings, daemon information, API token, credentials, vault files,
// certificates), with the read limits those files use. Thin names over the platform routines; see
// platform/fs.h for the contracts. Safe from any thread.
#pragma once

#include <cstdint>

#include "platform/fs.h"

namespace dovrik::config {

using platform::CopyFileAtomic;
using platform::ErrFileTooLarge;
using platform::ReadFileLimited;
using platform::RenameReplace;
using platform::TransientRenameError;
using platform::WriteFileAtomic;

// Bits of every per-user file and folder: owner only.
inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirMode = 0700;

// Read limits of the files read at start.
inline constexpr int64_t kTokenFileLimit = 4096;
inline constexpr int64_t kDaemonFileLimit = 65536;
inline constexpr int64_t kSettingsFileLimit = 16 * 1024 * 1024;

}  // namespace dovrik::config
