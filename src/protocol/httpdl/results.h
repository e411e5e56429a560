// What the run loop and both transfers share at their edges: the resume state a run writes (its
// template and a fresh reset written to the engine and the control file), the staged result of a
// successful run, the error that says the remote file changed and the one that says a web page
// came instead of the file.
//
// Thread-safety: pure functions, except ResetState, which writes the control file and goes through
// the requester's reporter and warn-once set (both safe from any thread); callers do not reset one
// control file from two threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/contracts.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "segfile/resume_state.h"

namespace dovrik::httpdl {

class Requester;
struct ProbeInfo;

// What one answer delivered into the part file and the error that ended it: bytes counts even
// when err is set (an answer cut short), err is none when the answer ended as it should.
struct Delivered {
  int64_t bytes = 0;
  core::Error err;
};

// The state of a run from the task and the probe: version 1, the task's URL and the final URL
// redacted, size, validators, content type and name from the probe, resumable as given, no
// segments, updated_at now (UTC).
segfile::State StateTemplate(const core::Job& job, const ProbeInfo& info, bool resumable);

// Writes a fresh state: one segment [0, size) when resumable, else size -1 and the segment [0, -1).
// The encoded state goes to the reporter's SaveState and atomically to the control file. Nothing
// fails the caller: each problem is a warning once per run ("reset-state", "ckpt",
// "reset-control").
void ResetState(Requester& r, const core::Job& job, const ProbeInfo& info,
                const std::string& control_path, bool resumable);

// The staged result of a successful run: the part file, size, the given checksums, the probe's
// metadata plus "checksum.<algorithm>" per announced digest, and the probe's name.
core::JobResult RunResult(const ProbeInfo& info, const std::string& part_path, int64_t size,
                          core::StringMap checksums);

// "remote file changed: <detail>", wrapping ErrRemoteChanged.
core::Error ChangedError(std::string_view detail);

// Whether a Content-Type value names an HTML page (the media type "text/html" in any case,
// parameters ignored).
bool IsWebPage(std::string_view content_type);

// Whether an answer of answer_type is a web page standing in for the file (a login or
// captive-portal page) where the run's first answer, of first_type, was not one.
bool BecameWebPage(std::string_view first_type, std::string_view answer_type);

// "http: the server answered with a web page instead of the file": kind http, operation "read",
// not retryable, wrapping ErrWebPage.
[[nodiscard]] core::Error WebPageError(std::string host);

// The same with the detail formatted.
template <class... Args>
[[nodiscard]] core::Error ChangedError(fmt::format_string<Args...> format, Args&&... args) {
  return ChangedError(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace dovrik::httpdl
