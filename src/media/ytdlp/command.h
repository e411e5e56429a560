// How yt-dlp is started: the executable (yt-dlp itself, or a Python interpreter with the switches
// that run its module), where it was found, and the working folder of its processes. Every yt-dlp
// process of the media feature is made by Exec, so each gets the same working folder and the same
// UTF-8, colour-free Python environment. Version and Libraries are the two probes of the tool.
//
// A Command is a plain value. The default working folder (made once per process) and the library
// cache are shared: both are safe from any thread; the cache's mutex guards map accesses only, the
// probe runs outside it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "media/internal/proc/command.h"

namespace dovrik::media::ytdlp {

struct Command {
  std::string path;               // the executable
  std::vector<std::string> args;  // always first, before the arguments of a call
  std::string source;             // "settings", "managed", "path" or "python"
  std::string dir;                // working folder; empty: the process-wide default. Never in JSON.

  bool Valid() const { return !path.empty(); }
  // The path and the leading arguments, separated by single spaces (the cache key and log form).
  std::string String() const;
  // The working folder: dir made (0700, parents included) when set, else the default folder
  // "dovrik-ytdlp-*" in the system's temporary folder, created by the first call of the process.
  // Error: io "cannot create the yt-dlp working directory" (the default's outcome stays).
  [[nodiscard]] core::Result<std::string> WorkDir() const;
  // The process for args, not started: bound to ctx, in the working folder, with the Python
  // variables for UTF-8 output without colours set over the inherited ones.
  [[nodiscard]] core::Result<proc::Process> Exec(const core::Context& ctx,
                                                 std::vector<std::string> call_args) const;

  template <class V>
  void Fields(V& v) {
    v("path", path);
    v("args", args, core::kOmitEmpty);
    v("source", source);
  }
};

// The task error for a yt-dlp that is not configured or not there (tool_missing, "probe").
core::Error MissingYtDlpError();

// The first line yt-dlp prints for "--ignore-config --version" (within 30 s). Errors: the missing
// yt-dlp; the context's error when the caller cancelled; tool_missing "cannot run yt-dlp
// --version" (also on the time limit) and "yt-dlp printed no version".
[[nodiscard]] core::Result<std::string> Version(const core::Context& ctx, const Command& cmd);

// The optional libraries yt-dlp reports in its verbose header (lower-case names), cached per
// command for 10 minutes while the executable keeps its modification time and size. Errors: the
// missing yt-dlp; timeout "yt-dlp did not answer in time"; the context's error when cancelled;
// internal "yt-dlp did not report its optional libraries".
[[nodiscard]] core::Result<std::set<std::string>> Libraries(const core::Context& ctx,
                                                            const Command& cmd);

// The names of the first "[debug] Optional libraries:" line without their versions; nothing when
// there is no such line.
std::optional<std::set<std::string>> ParseLibraries(const std::vector<std::string>& lines);

}  // namespace dovrik::media::ytdlp

DOVRIK_JSON_CODEC(dovrik::media::ytdlp::Command);
