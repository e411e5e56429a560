#include "media/internal/proc/command.h"

#include <signal.h>
#include <string.h>

#include <utility>

#include <fmt/format.h>

namespace dovrik::media::proc {

core::Result<platform::ProcessExit> Process::Run() const {
  return platform::RunProcess(ctx, options);
}

Process Command(const core::Context& ctx, std::string program, std::vector<std::string> args) {
  Process p{.ctx = ctx};
  p.options.argv.reserve(args.size() + 1);
  p.options.argv.push_back(std::move(program));
  for (auto& a : args) p.options.argv.push_back(std::move(a));
  p.options.wait_delay = kWaitDelay;
  return p;
}

core::Error ExitError(const platform::ProcessExit& exit) {
  if (exit.signal != 0) {
    const char* name = ::sigabbrev_np(exit.signal);
    std::string text = exit.signal == SIGKILL ? "killed"
                       : name != nullptr      ? fmt::format("SIG{}", name)
                                              : fmt::format("{}", exit.signal);
    return core::Errorf("signal: {}", text);
  }
  if (exit.exit_code != 0) return core::Errorf("exit status {}", exit.exit_code);
  return {};
}

}  // namespace dovrik::media::proc
