// One run of `dovrik get`: opens the download's saved state, finds the task of an earlier run or
// adds it, follows it every 200 ms with a progress line on standard error (and at once when the
// task's own events say it may have ended), and ends completed (state removed, path on standard
// output), stopped (state kept for a retry), interrupted (task paused, state kept for a resume) or
// with an error. Runs on the caller's thread.
#pragma once

#include <cstdio>
#include <functional>

#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "cli/get/prepare.h"
#include "cli/get/session.h"

namespace dovrik::get {

// Where a run reports.
struct GetOutput {
  std::FILE* out = stdout;  // only the final path, or the task's JSON
  std::FILE* err = stderr;  // progress, reports, the engine's log with --verbose
  bool json = false;        // the global --json
  // The process ends right after the run (the get command of a program): a completed run then
  // leaves its session (GetSession::Leave) and has the program end at once.
  bool process_ends = false;
};

// ctx ends at the first interrupt; on_interrupt (optional) runs once then, before the pause.
// Errors carry the exit status (cli::ExitError): 130 interrupted, 1 stopped, 2 a refused request.
[[nodiscard]] core::Result<void> RunGet(const core::Context& ctx, const GetJob& job,
                                        const GetOutput& output,
                                        const std::function<void()>& on_interrupt,
                                        const config::Paths& paths);

// The stored task of job's URL and folder, reconciled with the job, or a new one. A stored
// unfinished task made with options that would give another result is removed with its files
// first, with one line on err (none when null or quiet).
[[nodiscard]] core::Result<core::Task> StartTask(const core::Context& ctx, GetSession& session,
                                                 const GetJob& job, std::FILE* err = nullptr);
// A stored task brought in line with job: renamed, reconnected, limit and checksum changed,
// resumed when failed or paused, restarted when completed with its file gone.
[[nodiscard]] core::Result<core::Task> ResumeTask(const core::Context& ctx, GetSession& session,
                                                  const core::Task& task, const GetJob& job);

// "Downloaded <name> (<size> in <time>, <rate>)" (or "Already downloaded: <name>" for a zero
// elapsed) on err, the path on out; only the JSON with --json, nothing with -q. Error: the write
// failure.
[[nodiscard]] core::Result<void> ReportGetDone(const core::Task& task, const GetJob& job,
                                               const GetOutput& output, core::Duration elapsed);
// "dovrik: download failed: <error>" and, where a retry can help, the retry hint; always fails with
// the silent exit status 1.
[[nodiscard]] core::Result<void> ReportGetFailed(const core::Task& task, const GetJob& job,
                                                 const GetOutput& output);

// What running the same command again does for a stopped task: retry, and whether it goes on from
// the bytes kept ("(the progress is kept)"), starts over (a server that cannot resume) or starts;
// for a full disk, once there is room. Empty where a retry would fail the same way.
std::string RetryHint(const core::Task& task);
// "Interrupted at <percent> (<bytes>): " and what the same command run again does: resume, start
// over, or start (nothing kept).
std::string InterruptReport(const core::Task& task);

}  // namespace dovrik::get
