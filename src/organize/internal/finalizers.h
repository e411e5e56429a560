// The pieces of file organization's namer and two finalizers that tests and they share: the
// warning rule, the fit of an extension to detected content, the better name from a task's links,
// and the cleaning of a threat name. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/contracts.h"
#include "core/requests.h"
#include "core/settings.h"
#include "core/task.h"
#include "organize/file_type.h"

namespace dovrik::organize {

// Adds code to the task's warnings unless it is there, and only then reports it through the
// context's reporter (when there is one).
void Warn(core::Task& task, core::FinalizeContext& fc, std::string_view code);
void Warn(core::Task& task, core::Reporter* report, std::string_view code);

// Whether the lower-case extension ext fits content of type: a neutral extension always; for a
// text type any extension that names no binary format; otherwise one of the type's own extensions
// or one nobody knows (an unknown extension never contradicts the content).
bool Fits(std::string_view ext, const FileType& type);

// Whether a query value names no file: y, n, no, on, off, yes, true, false (any letter case) or
// digits only.
bool FlagValue(std::string_view text);

// A better name than name (detected content type, may be null) from the task's final URL, then its
// URL: the file name of the path, then the values of the query parameters filename, file, name,
// fn, f, attachment, download and title. Empty when no candidate is better.
std::string BetterName(const core::Task& task, const FileType* type, std::string_view name,
                       int64_t max_length);

// The security preparer's check of a new task's name: bidirectional controls in the name, the
// requested name or the URL's last path element give rtl_override (only the task's name is cleaned
// and sanitized again), then the warnings the inspection finds by name and MIME type (executable
// only with security.warnExecutables). request may be null.
void CheckName(core::Task& task, const core::AddRequest* request, const core::Settings& s);

// A threat name safe to store and show: trimmed, without control and bidirectional characters,
// "unknown threat" when nothing is left, at most 200 bytes cut on a UTF-8 boundary.
std::string CleanThreatName(std::string_view name);

}  // namespace dovrik::organize
