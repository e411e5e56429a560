/*
 * Gathers the build's facts in one JSON record and prints either that record or a line of text.
 * The action fills the record first and the text callback reads commit and date back from it, so
 * both forms agree on what is present.
 */
#include "cli/version_command.h"

#include <fmt/format.h>

#include "cli/output.h"
#include "core/json.h"
#include "core/version.h"

namespace dovrik::cli {
namespace {

std::string Compiler() {
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
}

}  // namespace

core::Json VersionInfo() {
  core::Json info = core::Json::object();
  info["version"] = std::string(core::Version());
  if (!core::Commit().empty()) info["commit"] = std::string(core::Commit());
  if (!core::BuildDate().empty()) info["date"] = std::string(core::BuildDate());
  info["compiler"] = Compiler();
  info["os"] = "linux";
  info["arch"] = std::string(core::BuildArch());
  return info;
}

void RegisterVersionCommand(Command& root) {
  root.AddCommand(CommandInfo{
      .name = "version",
      .short_help = "Print the version of dovrik",
      .args = ExactArgs(0),
      .action = [](Invocation& inv) -> core::Result<void> {
        core::Json info = VersionInfo();
        // The callback holds info by reference, so it may run only before this action returns.
        return PrintResult(inv, info, [&](std::FILE* out) {
          std::string line = fmt::format("dovrik {}", core::Version());
          std::vector<std::string> build;
          // Checked before info[...], which would insert a null for a missing name; get on that
          // null would throw.
          if (info.contains("commit"))
            build.push_back("commit " + info["commit"].get<std::string>());
          if (info.contains("date")) build.push_back("built " + info["date"].get<std::string>());
          // With commit abc and no date this adds " (commit abc)".
          if (!build.empty()) line += fmt::format(" ({})", fmt::join(build, ", "));
          line += fmt::format(" {} {}/{}\n", Compiler(), core::BuildOS(), core::BuildArch());
          return PrintText(out, line);
        });
      },
  });
}

}  // namespace dovrik::cli
