// Detached starts of stand-in programs found on a PATH of the test's own.
#include "desktop/internal/detached_start.h"

#include <gtest/gtest.h>

#include "desktop/internal/desktop_testing.h"

namespace dovrik::desktop {
namespace {

// The missing program is tried with ignore_exit set: the flag silences an exit status, not a
// failed search. That row leaves no call in the record, hence three calls for four rows.
TEST(StartDetached, ReportsOnlyAnEarlyFailureUnlessIgnored) {
  FakePrograms programs;
  programs.Add("fails", 1);
  programs.Add("works", 0);
  ScopedEnv path("PATH", programs.Bin());
  struct Row {
    const char* name;
    std::string program;
    bool ignore_exit;
    std::string error;
  } rows[] = {
      {"exit 0", "works", false, ""},
      {"exit 1", "fails", false, "fails failed (exit status 1)"},
      {"exit 1 ignored", "fails", true, ""},
      {"missing: the bare search error", "absent", true,
       "absent: executable file not found in PATH"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::ErrorText(StartDetached(row.program, {"a b", "$(x)"}, row.ignore_exit)),
              row.error);
  }
  // The arguments arrive one by one, untouched by any shell.
  EXPECT_EQ(programs.Calls(),
            (std::vector<std::string>{"works a b $(x)", "fails a b $(x)", "fails a b $(x)"}));
}

// The script sleeps past the 3-second watch, so its later exit status 1 must not be reported.
TEST(StartDetached, AProgramStillRunningAfterTheWatchIsASuccess) {
  // The script below is written in a block of its own so that the stream is flushed and closed
  // before the start; Linux refuses to execute a file still open for writing.
  FakePrograms programs;
  { std::ofstream(programs.Bin() + "/lingers") << "#!/bin/sh\nsleep 5\nexit 1\n"; }
  ::chmod((programs.Bin() + "/lingers").c_str(), 0755);
  ScopedEnv path("PATH", programs.Bin() + ":/usr/bin:/bin");
  EXPECT_TRUE(StartDetached("lingers", {}, false));
}

}  // namespace
}  // namespace dovrik::desktop
