// What `dovrik tools` prints and decides from the daemon's state of the video tools: the table,
// the progress text and which tools an installation left missing. Pure functions of their
// inputs and the stream; safe from any thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "client/records.h"
#include "core/error.h"

namespace dovrik::cli {

// The names `tools install` and `tools update` accept, in this order.
inline const std::vector<std::string> kToolNames = {"yt-dlp", "ffmpeg", "deno"};

// "TOOL STATE VERSION SOURCE NOTE" rows and the closing line (progress, ready or missing).
[[nodiscard]] core::Result<void> PrintToolsTable(std::FILE* out, const client::MediaTools& tools);

// The received amount, with " of <total>" when the total is known.
std::string ProgressText(const client::MediaToolsProgress& p);

// Fails with "not installed: <name>: <error>; ..." for the installable tools still missing (of
// names, when given) and for named tools with an error; succeeds when every wanted tool is there.
[[nodiscard]] core::Result<void> CheckToolsInstalled(const client::MediaTools& tools,
                                                     const std::vector<std::string>& names);

}  // namespace dovrik::cli
