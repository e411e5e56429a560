// The error policy of the segmented transfer: what a worker does after a failed fetch, and what
// that changes in the run (its connection counts, the source's state, the errors it keeps). A
// pure function of what the run knows at that moment; SegRun::Handle gathers the input under
// the run's lock and applies the decision.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/errors.h"
#include "core/log.h"

namespace dovrik::httpdl {

// What a worker does after a failed fetch.
enum class Action {
  kRetry,   // sleep the delay, then go on with the same preferred source
  kSwitch,  // forget the preferred source and choose again
  kRetire,  // leave; the run's alive count was lowered already
  kStop,    // leave
};

// What the policy is told about one failed fetch.
struct PolicyInput {
  core::Error err;                        // the fetch's error
  const core::TaskError* task = nullptr;  // err's task error (core::AsTaskError); never null
  int64_t written = 0;                    // bytes the fetch wrote before it failed
  int attempt = 0;                        // the worker's retries so far
  int max_retries = 0;
  core::Duration max_delay{0};
  // The run's workers, the count it aims at and the most it may grow to.
  int alive = 0;
  int target = 0;
  int budget = 0;
  int source_streaming = 0;  // the source's connections receiving body data
  bool single_source = true;
  bool other_usable = false;  // another source may serve the run
};

// What to do about it.
struct PolicyDecision {
  Action action = Action::kStop;
  int attempt = 0;           // the worker's retry count from now on
  core::Duration delay{0};   // kRetry: the wait, unless backoff
  bool backoff = false;      // kRetry: draw the wait from Backoff for attempt
  bool record = false;       // the task error becomes the source's and the run's last
  bool fail_source = false;  // the source is not used again in this run
  bool abort = false;        // the run ends with the error
  bool throttled = false;    // the server limits connections: learn source_streaming as its cap
  int alive = 0;             // the run's counts from now on
  int target = 0;
  int budget = 0;
  std::string_view log;  // the line to log, "" for none
  core::Level log_level = core::Level::kDebug;
};

// The policy. ErrRetryNow retries at once without counting, ErrPreempted switches sources;
// a changed remote file, lost range support or a web page end the run, as do a local failure
// (disk, I/O, permission, our own logic). A cancelled fetch just stops. A server refusing more
// connections while others stream sheds this one; other retryable failures retry with backoff
// (or the server's Retry-After) until the retries run out, then shed this connection while the
// source serves others, else give the source up. A source given up hands over to another usable
// one, or ends the run.
PolicyDecision Decide(const PolicyInput& in);

}  // namespace dovrik::httpdl
