// The run loop's resume decision: which saved state a run starts from and whether it still fits
// what the server serves now. Pure functions apart from reading the control file.
#pragma once

#include <optional>
#include <string>

#include "core/contracts.h"
#include "protocol/httpdl/probe.h"
#include "segfile/resume_state.h"

namespace dovrik::httpdl {

// The newer of the engine's saved state (job.state) and the control file; either failing to load
// counts as absent; on equal update times the engine's wins.
std::optional<segfile::State> LoadState(const core::Job& job, const std::string& control_path);

// The first reason the saved state cannot be resumed against the probe and the part file, or "":
// not resumable, a changed size, ETag or (without a strong ETag) Last-Modified, a part file that is
// missing, larger than the payload or shorter than the saved progress.
std::string ResumeMismatch(const segfile::State& st, const ProbeFacts& info,
                           const std::string& part_path);

}  // namespace dovrik::httpdl
