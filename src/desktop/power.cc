#include "desktop/power.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors.h"
#include "core/text.h"
#include "platform/desktop.h"

namespace dovrik::desktop {

std::string PowerStep::String() const {
  if (suspend) return platform::LogindSuspendCall(hibernate) + "(interactive=false)";
  return fmt::format("{}", fmt::join(cmd, " "));
}

core::Result<std::vector<PowerStep>> PowerPlan(const std::string& action) {
  if (action == "sleep") return std::vector<PowerStep>{{.suspend = true}};
  if (action == "hibernate") {
    return std::vector<PowerStep>{{.suspend = true, .hibernate = true},
                                  {.cmd = {"systemctl", "hibernate"}}};
  }
  if (action == "shutdown") return std::vector<PowerStep>{{.cmd = {"shutdown", "-h", "now"}}};
  if (action == "quit") {
    return core::Fail(core::InvalidError("action",
                                         "{} is handled by Dovrik itself, not by the "
                                         "operating system",
                                         core::Quote(action)));
  }
  return core::Fail(core::InvalidError("action", "unknown power action {}", core::Quote(action)));
}

core::Result<void> PowerRunner::Do(const core::Context& ctx, const std::string& action,
                                   const std::vector<PowerStep>& steps) const {
  std::vector<core::Error> failures;
  for (const PowerStep& step : steps) {
    if (step.suspend) {
      auto done = suspend(step.hibernate);
      if (done) return {};
      failures.push_back(core::Wrap(done.error(), step.String()));
      continue;
    }
    if (step.cmd.empty()) continue;
    const std::string& program = step.cmd.front();
    if (!runner->LookPath(program)) {
      failures.push_back(core::Errorf("{}: not installed", program));
      continue;
    }
    RunResult run =
        runner->Run(ctx, program, std::vector<std::string>(step.cmd.begin() + 1, step.cmd.end()));
    if (!run.error) return {};
    failures.push_back(core::Wrap(run.error, step.String()));
  }
  return core::Fail(core::Wrapf(core::Join(std::move(failures)), "power action {} failed", action));
}

core::Result<void> Power(const std::string& action) {
  auto plan = PowerPlan(action);
  if (!plan) return core::Fail(plan.error());
  static const ExecRunner runner;
  PowerRunner power{.runner = &runner,
                    .suspend = [](bool hibernate) { return platform::LogindSuspend(hibernate); }};
  return power.Do(core::Context::Background(), action, *plan);
}

}  // namespace dovrik::desktop
