// What the moving post actions share: a task's main path, the free-name rule and the relocation of
// a task's paths after its file moved, and the sentinels of the action loop.
#pragma once

#include <string>

#include "core/contracts.h"
#include "core/error.h"
#include "core/task.h"

namespace dovrik::automation {

// An extraction waits for other volumes; the list stops without a warning.
extern const core::Error ErrDeferred;
// Another task's post action extracted the archive already; the list stops without a warning.
extern const core::Error ErrAlreadyExtracted;
// "the antivirus reported an infection": stops the list whatever continueOnError says.
extern const core::Error ErrInfected;

// The task's path, else the first file of fc, else its folder joined with its name.
std::string MainPath(const core::Task& task, const core::FinalizeContext& fc);

// name in folder when nothing is there, else "stem (N).ext" for the first free N of 1 to 9,999
// (compound extensions whole); "no free name for <name> in <folder>" when none is.
core::Result<std::string> UniquePath(const std::string& folder, const std::string& name);

// After the task's main path moved from `from` to `to`: the file list, the path (with the folder
// and the name), the task's files and its owned folders follow.
void relocate(core::Task& task, core::FinalizeContext& fc, const std::string& from,
              const std::string& to);

}  // namespace dovrik::automation
