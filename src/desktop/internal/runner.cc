#include "desktop/internal/runner.h"

#include <fmt/format.h>

#include "core/text.h"
#include "platform/child.h"
#include "platform/env.h"
#include "platform/process.h"

namespace dovrik::desktop {

namespace {

constexpr size_t kSummaryBytes = 200;

}  // namespace

core::Result<std::string> ExecRunner::LookPath(std::string_view name) const {
  return platform::LookPath(name, path_list_ ? *path_list_ : platform::Getenv("PATH"));
}

RunResult ExecRunner::Run(const core::Context& ctx, std::string_view name,
                          const std::vector<std::string>& args) const {
  auto path = LookPath(name);
  if (!path) return {.output = {}, .error = path.error()};
  auto [bounded, cancel] = core::WithTimeout(ctx, kRunDeadline);
  platform::LimitedBuffer capture(kOutputLimit);
  platform::ProcessOptions options{.argv = {*path}, .out = &capture, .err = &capture};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.wait_delay = kOutputGrace;
  auto exit = platform::RunProcess(bounded, options);
  cancel();
  RunResult result{.output = capture.String(), .error = {}};
  if (!exit) {
    result.error = core::Wrap(exit.error(), name);
  } else if (exit->killed || exit->exit_code != 0) {
    result.error = core::Errorf("{} exited with status {}: {}", name, exit->exit_code,
                                Summarize(result.output));
  } else if (exit->output_cut) {
    result.error = core::Errorf("{}: output still open {}s after the program ended", name,
                                kOutputGrace.count());
  }
  return result;
}

std::string Summarize(std::string_view output) {
  std::string_view text = core::TrimUnicodeSpace(output);
  text = text.substr(0, text.find('\n'));
  return core::CutUtf8(text, kSummaryBytes, core::kCutMark);
}

}  // namespace dovrik::desktop
