/*
 * Raises real signals in the test process and checks both the cancelled context and the installed
 * handler.
 */
#include "cli/signals.h"

#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

namespace dovrik::cli {
namespace {

using std::chrono::seconds;

// A null new action makes sigaction only report the current one.
bool HandlerIsDefault(int sig) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(SignalContext, FirstSignalCancelsAndStopRestoresTheDefault) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    SignalContext signals;
    EXPECT_FALSE(signals.Context().IsDone());
    EXPECT_FALSE(HandlerIsDefault(sig));
    ASSERT_EQ(::raise(sig), 0);
    // raise has already run the handler, but the cancel comes from the watcher thread, so the test
    // must wait.
    ASSERT_TRUE(signals.Context().WaitFor(seconds(10)));
    EXPECT_TRUE(signals.Context().Err());
    // The command decides how to stop; a second signal is only noted while it does.
    EXPECT_FALSE(HandlerIsDefault(sig));
    ASSERT_EQ(::raise(sig), 0);
    signals.Stop();
    EXPECT_TRUE(HandlerIsDefault(sig));
  }
}

TEST(SignalContext, OneShotPutsTheDefaultBackAtTheFirstSignal) {
  SignalContext signals;
  // The flag is process-wide and signals.cc never clears it, so tests that expect the handler to
  // survive a signal must run earlier.
  RestoreDefaultSignalsAfterFirst();
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(signals.Context().WaitFor(seconds(10)));
  EXPECT_TRUE(HandlerIsDefault(SIGINT)) << "a second Ctrl-C would end the process at once";
  EXPECT_FALSE(HandlerIsDefault(SIGTERM));
}

}  // namespace
}  // namespace dovrik::cli
