// The pure steps of completing a run: checking a downloader's result paths, sizing and naming the
// output, and carrying what the finalization changed into the live task. Safe from any thread;
// they touch only what they are given (and, for the size checks, read the file system).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/task.h"

namespace dovrik::engine {

// The result's files, cleaned, in order, without repeats. Each must be absolute and lie strictly
// inside the base folder: the temporary folder for a staged result, the task's folder otherwise.
// Errors are task errors of operation "finalize" (internal for no file at all, else unsafe_path)
// stamped now.
core::Result<std::vector<std::string>> ResultFiles(const core::JobResult& result,
                                                   std::string_view temp_dir,
                                                   std::string_view task_dir, core::Time now);
// Whether path is a regular file, following links.
bool IsRegular(const std::string& path);
// The sum of the sizes of the paths that are regular files.
int64_t TotalSize(const std::vector<std::string>& paths);
// The task's path for files already in place: the one file, else the task's folder joined with its
// name when that holds the first file, else the nearest folder holding them all.
std::string InPlacePath(const core::Task& task, const std::vector<std::string>& files);
// A media task's chosen name with the downloader's extension appended, unless the name already
// ends in a media extension ("My talk" + "clip.webm" gives "My talk.webm").
std::string MediaName(std::string_view name, std::string_view downloader_name);
// Carries into the live task what the finalization changed (after against before), so that
// changes made to the live task meanwhile survive.
void MergeFinal(core::Task& live, const core::Task& before, const core::Task& after);

}  // namespace dovrik::engine
