// How the media feature starts its external tools (yt-dlp, FFmpeg, ffprobe, script runtimes): every
// tool runs as a child without a console, in a process group of its own, bound to the caller's
// context. When the context ends the whole group is killed, and the wait for the remaining output
// is bounded by kWaitDelay, also when a descendant keeps the output pipes open after the tool
// itself has exited.
//
// A Process is a plain value: fill in its options (working folder, environment, input, sinks)
// before Run. Run blocks the calling thread; any number of threads may run processes at once.
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/process.h"

namespace dovrik::media::proc {

// How long output is still read after the group was killed or the tool exited.
inline constexpr core::Duration kWaitDelay = std::chrono::seconds(5);

struct Process {
  core::Context ctx;
  platform::ProcessOptions options;

  // Runs the tool to its end (see platform::RunProcess); an exit with any status is no error here,
  // ExitError tells a failed one.
  [[nodiscard]] core::Result<platform::ProcessExit> Run() const;
};

// The process for program (a full path) with args, not started.
Process Command(const core::Context& ctx, std::string program, std::vector<std::string> args);

// Null for an exit with status 0; else "exit status <n>" or "signal: <name>" ("signal: killed").
core::Error ExitError(const platform::ProcessExit& exit);

}  // namespace dovrik::media::proc
