// Naming rules of the scheduler that other engine files share: a task's temporary folder, whether
// a recorded one may be reused, whether an id may serve as one path component, and the nearest
// existing folder of a path (whose free space stands for the path's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "core/task.h"

namespace dovrik::engine {

// Free-space figures are settings in MiB.
inline constexpr int64_t kMiB = 1 << 20;

// Not empty, not "." or "..", at most 128 bytes, without spaces, controls, DEL or / \ : * ? " < > |.
bool SafeID(std::string_view id);
// An absolute path in clean form whose last component is the (safe) task id.
bool ValidTempDir(std::string_view path, std::string_view task_id);
// The recorded engine.tempDir when valid; else downloads.tempDir (when absolute) joined with the
// id; else the task's folder joined with ".dovrik" and the id.
std::string TempDirFor(const core::Task& task, const core::Settings& settings);
// The path cleaned, then its parents, until one can be examined; the root at the latest.
std::string ExistingAncestor(std::string_view path);

}  // namespace dovrik::engine
