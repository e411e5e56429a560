// Power actions: putting the computer to sleep, hibernating it, shutting it down. Automation calls
// Power for its power actions; "quit" is its own (the daemon's stop) and refused here.
//
// An action is a plan of steps tried in order until one succeeds: logind's Suspend or Hibernate
// over the system bus, then programs run through the command runner. When every step fails the
// computer is left as it was and every failure is reported, one a line. PowerRunner takes its
// suspend call and runner as seams, so that tests never reach the machine's real power calls;
// only Power binds the real ones. Safe from any thread; a call blocks while its steps run (each
// program at most the runner's deadline).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "desktop/internal/runner.h"

namespace dovrik::desktop {

struct PowerStep {
  std::vector<std::string> cmd;  // the program and its arguments, when not suspend
  bool suspend = false;          // logind's call instead of a program
  bool hibernate = false;        // with suspend: Hibernate rather than Suspend

  // "org.freedesktop.login1.Manager.Suspend(interactive=false)" (or ...Hibernate...) for the
  // suspend call; else the words of cmd joined by single spaces.
  std::string String() const;
};

// "sleep": the suspend call; "hibernate": the hibernate call, then "systemctl hibernate";
// "shutdown": "shutdown -h now". Refusals, ValidationErrors on "action": "\"quit\" is handled by
// Dovrik itself, not by the operating system"; "unknown power action <quoted>" for anything else
// (names are exact and lower case).
[[nodiscard]] core::Result<std::vector<PowerStep>> PowerPlan(const std::string& action);

struct PowerRunner {
  const Runner* runner = nullptr;  // required
  // The suspend call: hibernate true asks for hibernation. Required.
  std::function<core::Result<void>(bool hibernate)> suspend;

  // Runs steps in order until one succeeds. A failed suspend call is kept as "<step>: <cause>"; a
  // program not found as "<program>: not installed" (skipped); a failed run as "<step>: <cause>".
  // All failed: "power action <action> failed: <failures, one a line>".
  [[nodiscard]] core::Result<void> Do(const core::Context& ctx, const std::string& action,
                                      const std::vector<PowerStep>& steps) const;
};

// The action on this machine: PowerPlan, then Do with logind on the system bus and the programs
// of PATH, under a context that is never cancelled. The core::PowerFunc that automation gets.
[[nodiscard]] core::Result<void> Power(const std::string& action);

}  // namespace dovrik::desktop
