// The program's own way of finding external tools (yt-dlp, ffmpeg, a virus scanner) by name: first
// in its own folders (the daemon's data/tools), then in the folders of PATH. Only absolute PATH
// entries are searched, so a tool is never picked up from the current folder. The daemon and
// `dovrik get` build one and hand it to every download through core::Env. Immutable after
// construction; Path may be called from any number of threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/services.h"

namespace dovrik::platform {

class ToolLocator final : public core::ToolLocator {
 public:
  // Searches the folders of PATH for a file name; the path found, or why none was.
  using LookPathFunc = std::function<core::Result<std::string>(std::string_view file)>;

  // dirs are searched in order, empty entries skipped; look_path defaults to the PATH search of
  // the process environment.
  explicit ToolLocator(std::vector<std::string> dirs, LookPathFunc look_path = {});

  // The absolute path of the tool's executable. Errors are task errors of kind tool_missing:
  // "invalid tool name" (empty, ".", "..", a slash, a backslash or a NUL; nothing is searched), or
  // "<name> was not found (install it or add it to PATH)" with the search's failure as cause.
  core::Result<std::string> Path(std::string_view name) override;

 private:
  const std::vector<std::string> dirs_;
  const LookPathFunc look_path_;
};

}  // namespace dovrik::platform
