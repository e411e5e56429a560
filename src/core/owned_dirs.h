// Folders a task owns (created for it, so they may be moved or deleted with it), kept in the task's
// meta under files.ownedDirs, and the protected folders (download roots and any folder containing
// one) that must never be treated as owned. Called by the engine, file organization and automation;
// the functions change only the task they are given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/meta_keys.h"
#include "core/settings.h"
#include "core/task.h"

namespace dovrik::core {

inline constexpr size_t kMaxOwnedDirsBytes = 16384;

// Whether the cleaned dir is one of the task's owned folders (exact text comparison).
bool OwnsDir(const Task* task, std::string_view dir);
// Records an absolute dir (cleaned) as owned; ignores a relative one, one holding a line break, one
// already owned, and one that would take the list beyond 16,384 bytes.
void AddOwnedDir(Task* task, std::string_view dir);
// After the task's files moved from old_dir to new_dir: owned folders at or inside old_dir follow.
void RelocateOwnedDirs(Task* task, std::string_view old_dir, std::string_view new_dir);
// Whether dir (letter case ignored) is a download root of the settings (default and temporary
// folder, category folders) or contains one.
bool IsProtectedDir(const Settings* settings, std::string_view dir);
// target's path relative to base when it lies strictly inside base.
std::optional<std::string> RelWithin(std::string_view base, std::string_view target);

}  // namespace dovrik::core
