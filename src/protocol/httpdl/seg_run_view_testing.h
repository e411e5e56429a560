// Test-only (included by the segmented transfer's tests): a view of a SegRun's private state
// and rules, so a test can set the run's counts, call one rule and look at what it changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/httpdl/segmented.h"

namespace dovrik::httpdl::testing {

// Refers to the run's members under their names without the trailing underscore; the rules are
// called as on the run. Holds references only: the run must outlive it.
struct SegRunView {
  // Binds references and copies no state, so a write through the view is a write to the run, and a
  // later change in the run shows through a view made earlier. Binding reads no values and takes
  // no lock. Copies of a view refer to the same run, and a view can't be assigned to because its
  // members are references.
  SegRunView(SegRun& run)  // NOLINT: implicit, so `SegRunView run = *rig.run;` reads naturally
      : run_(run),
        downloader(run.downloader_),
        requester(run.requester_),
        job(run.job_),
        cfg(run.cfg_),
        info(run.info_),
        first_type(run.first_type_),
        size(run.size_),
        part(run.part_),
        planner(run.planner_),
        checkpointer(run.checkpointer_),
        sources(run.sources_),
        ref(run.ref_),
        span(run.span_),
        limiter(run.limiter_),
        parent(run.parent_),
        ctx(run.ctx_),
        cancel(run.cancel_),
        threads(run.threads_),
        wake(run.wake_),
        mu(run.mu_),
        alive(run.alive_),
        target(run.target_),
        budget(run.budget_),
        fatal(run.fatal_),
        last_err(run.last_err_),
        last_add_rate(run.last_add_rate_),
        throttled_at(run.throttled_at_),
        idle_exit_at(run.idle_exit_at_),
        inflight_mu(run.inflight_mu_),
        inflight(run.inflight_),
        streaming(run.streaming_),
        received(run.received_),
        limiter_wait_ns(run.limiter_wait_ns_),
        mirror_bytes(run.mirror_bytes_),
        adapt_at(run.adapt_at_),
        adapt_bytes(run.adapt_bytes_),
        adapt_wait(run.adapt_wait_) {}

  // The wrappers below all work this way. Forwarding keeps each argument an lvalue or rvalue, so
  // move-only arguments pass through, and decltype(auto) hands back exactly what the run's method
  // returns, references and void included. Default arguments of the run's method still apply when
  // a test leaves them out. A bare braced list can't be deduced here, so name its type at the
  // call. As templates, these bodies are checked against the run's signature only when a test
  // calls them.
  template <class... Args>
  decltype(auto) Run(Args&&... args) {
    return run_.Run(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) Spawn(Args&&... args) {
    return run_.Spawn(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) Abort(Args&&... args) {
    return run_.Abort(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) NoteErr(Args&&... args) {
    return run_.NoteErr(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) IdleExit(Args&&... args) {
    return run_.IdleExit(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) Supervise(Args&&... args) {
    return run_.Supervise(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) BestErr(Args&&... args) {
    return run_.BestErr(std::forward<Args>(args)...);
  }
  // The wrapper starts no thread: the call runs on the test's own thread and returns when the
  // run's method does.
  template <class... Args>
  decltype(auto) Worker(Args&&... args) {
    return run_.Worker(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) BestSpeed(Args&&... args) {
    return run_.BestSpeed(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) PickSource(Args&&... args) {
    return run_.PickSource(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) MayStealFor(Args&&... args) {
    return run_.MayStealFor(std::forward<Args>(args)...);
  }
  // Applies what Decide returns, so set the counts first. For example, a 429 with nothing written,
  // alive 3, target 4 and the source still streaming on 2 connections retires the worker: alive
  // becomes 2 and target max(min(4, 2), 1) = 2. With a single source and budget 8, budget falls to
  // 2. With alive 1 that branch is not taken and the failure goes on to NextRetry.
  template <class... Args>
  decltype(auto) Handle(Args&&... args) {
    return run_.Handle(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) Notify(Args&&... args) {
    return run_.Notify(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) IfRange(Args&&... args) {
    return run_.IfRange(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) SourceChangedError(Args&&... args) {
    return run_.SourceChangedError(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) Fetch(Args&&... args) {
    return run_.Fetch(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) Stream(Args&&... args) {
    return run_.Stream(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) Flush(Args&&... args) {
    return run_.Flush(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) Reresolve(Args&&... args) {
    return run_.Reresolve(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) Recheck(Args&&... args) {
    return run_.Recheck(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) Adapt(Args&&... args) {
    return run_.Adapt(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) RetireIfOverTarget(Args&&... args) {
    return run_.RetireIfOverTarget(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) PreemptSlow(Args&&... args) {
    return run_.PreemptSlow(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) PreemptTail(Args&&... args) {
    return run_.PreemptTail(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) VerifyMirrors(Args&&... args) {
    return run_.VerifyMirrors(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) VerifyMirror(Args&&... args) {
    return run_.VerifyMirror(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) Sample(Args&&... args) {
    return run_.Sample(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) SampleOnce(Args&&... args) {
    return run_.SampleOnce(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) VerifyFinished(Args&&... args) {
    return run_.VerifyFinished(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) InflightPut(Args&&... args) {
    return run_.InflightPut(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) InflightDelete(Args&&... args) {
    return run_.InflightDelete(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) InflightHas(Args&&... args) {
    return run_.InflightHas(std::forward<Args>(args)...);
  }
  template <class... Args>
  decltype(auto) InflightSnapshot(Args&&... args) {
    return run_.InflightSnapshot(std::forward<Args>(args)...);
  }

 private:
  // Declared ahead of the references because members are initialized in declaration order; keep
  // that order and the constructor's list in step.
  SegRun& run_;

 public:
  Downloader& downloader;
  Requester& requester;
  // The one member bound as const: a test can read the job here but not change it.
  const core::Job& job;
  RunConfig& cfg;
  ProbeFacts& info;
  std::string& first_type;
  int64_t& size;
  segfile::PartFile& part;
  // Refers to the owning pointer, not to the object, so the view sees a planner set or replaced
  // later. Check for null before use.
  std::unique_ptr<segfile::Planner>& planner;
  std::unique_ptr<segfile::Checkpointer>& checkpointer;
  std::vector<std::shared_ptr<Source>>& sources;
  std::shared_ptr<Source>& ref;
  int64_t& span;
  std::shared_ptr<core::Limiter>& limiter;
  core::Context& parent;
  core::Context& ctx;
  core::CancelCauseFunc& cancel;
  core::ThreadGroup& threads;
  core::Channel<bool>& wake;
  // Not recursive: a test that holds it must release it before calling a rule that locks it.
  std::mutex& mu;
  // Plain ints, so reading or writing them while worker threads run needs the lock. Setting a
  // count starts or stops no thread.
  int& alive;
  int& target;
  int& budget;
  core::Error& fatal;
  // The pointer can be replaced, but the error it points to is const.
  std::shared_ptr<const core::TaskError>& last_err;
  double& last_add_rate;
  SteadyTime& throttled_at;
  SteadyTime& idle_exit_at;
  std::mutex& inflight_mu;
  // Keyed by address: a lookup needs the same Segment object, not one with an equal range. The map
  // doesn't own its keys.
  std::map<segfile::Segment*, std::shared_ptr<InflightReq>>& inflight;
  // This and the next three can be read without a lock, but separate reads don't form one
  // consistent snapshot.
  std::atomic<int32_t>& streaming;
  std::atomic<int64_t>& received;
  std::atomic<int64_t>& limiter_wait_ns;
  std::atomic<int64_t>& mirror_bytes;
  SteadyTime& adapt_at;
  int64_t& adapt_bytes;
  int64_t& adapt_wait;
};

// Needs an lvalue run. A second Make on SegRunHarness replaces its run, so take a new view after
// it.
inline SegRunView View(SegRun& run) { return SegRunView(run); }

}  // namespace dovrik::httpdl::testing
