// The segmented transfer: one resource of known size whose reference source serves byte ranges,
// fetched over several connections and, with mirrors, from several sources at once. SegRun::Run is
// the supervisor (progress, segment and connection reports, checkpoints, the adaptive connection
// count); each worker picks a source, takes a host slot, acquires a segment from the planner and
// fetches it with one ranged request, applying the error policy to failures. Beside them mirrors
// are verified before any byte is taken from them.
//
// The operations live in several files: seg_setup.cc (set-up, the in-flight map), segmented.cc
// (supervisor, workers, source choice, applying the error policy of seg_policy.h), seg_fetch.cc
// (ranged request, streaming into the part file, re-resolution), adaptive.cc (connection growth
// and take-over), mirrors.cc (mirror verification). Tests reach the rules one by one through
// testing::SegRunView (segmented_testing.h).
//
// A run that starts with one connection (a small file, -c1) or is left with none runs that
// connection on Run's own thread, and the downloader's ticker does the supervisor's periodic work
// meanwhile (the checkpoint it only marks due, for a connection to save between its writes, as
// the ticker must not wait on a disk); threads are started only for the connections added to it.
//
// Thread-safety: a SegRun is shared by its supervisor, workers and mirror checks. mu_ guards the
// members marked below; the counters are atomics; inflight_ has its own lock. Lock order: mu_,
// then the host statistics' lock; the planner's, segments' and sources' locks are never taken
// while mu_ is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/http.h"
#include "core/services.h"
#include "core/stall_timer.h"
#include "core/thread_group.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/options.h"
#include "protocol/httpdl/part_writer.h"
#include "protocol/httpdl/prefix_digest.h"
#include "protocol/httpdl/probe.h"
#include "protocol/httpdl/requester.h"
#include "protocol/httpdl/results.h"
#include "protocol/httpdl/seg_policy.h"
#include "segfile/checkpointer.h"
#include "segfile/part_file.h"
#include "segfile/planner.h"

namespace dovrik::httpdl {

using SteadyTime = std::chrono::steady_clock::time_point;

// One request in flight, keyed by its segment in the run's in-flight map.
struct InflightReq {
  std::shared_ptr<Source> src;
  core::CancelCauseFunc cancel;  // cancels the request's own context with a cause
  SteadyTime started;
  std::atomic<int32_t> preempted{0};  // 0 -> 1 once, by the tail take-over
};

// The give-back of a spare host slot, meeting the request made under it: asked by the host table
// when someone else queues for the host, it cancels that request (or the next one at its start).
class SlotYield {
 public:
  void Ask();
  // Registers the request's cancel (null when it ended); false when the slot was asked back.
  bool Meet(core::CancelCauseFunc cancel);

 private:
  std::mutex mu_;  // guards both
  bool asked_ = false;
  core::CancelCauseFunc cancel_;
};

// Longest byte count of one request with several sources.
inline constexpr int64_t kMaxRequestSpan = 64LL * 1024 * 1024;
// A fetch at least this long teaches the worker its speed.
inline constexpr int64_t kSpeedSampleBytes = 256 * 1024;

namespace testing {
struct SegRunView;
}  // namespace testing

class SegRun {
 public:
  // Never fails. done: byte ranges already in the part file; state_path: the control file;
  // first_type: the Content-Type of the run's first answer (none: the one info has).
  SegRun(const core::Context& parent, Downloader& d, Requester& rq, const core::Job& job,
         std::vector<std::shared_ptr<Source>> srcs, std::shared_ptr<Source> ref,
         const ProbeFacts& info, segfile::PartFile& pf, const std::vector<segfile::Range>& done,
         std::string state_path, std::optional<std::string> first_type = std::nullopt);
  // Cancels the run and waits for every thread it started.
  ~SegRun();
  SegRun(const SegRun&) = delete;
  SegRun& operator=(const SegRun&) = delete;

  // The supervisor. Succeeds when every byte is in the part file; fails with the parent's error
  // after a pause or stop (the resume state saved), otherwise with the error that stopped the
  // transfer.
  core::Result<void> Run();

  // Bytes from 0 on written for good so far; safe beside Run.
  int64_t DonePrefix() { return planner_->DonePrefix(); }

  // The digest the writer offers what it writes, in front order with a single source; set
  // before Run, which returns only when no writer is left to use it.
  void SetDigest(PrefixDigest* digest);

 private:
  friend struct testing::SegRunView;

  // --- segmented.cc: supervisor, workers, source choice, error policy.
  // The supervisor's periodic work at now: reports, the checkpoint (on_run_thread, else only
  // marked due for a worker to save), the adaptive rule.
  void Tick(SteadyTime now, bool on_run_thread);
  // What the ticker does while Run's thread is a connection itself.
  void TickAside();
  // Run's thread as the run's only connection, the ticker reporting meanwhile.
  void RunInline();
  // The checkpoint a tick marked due, saved by a connection between its writes.
  void CheckpointIfDue();
  void Checkpoint();
  void Spawn(int n);
  void Abort(core::Error err);
  void NoteErr(std::shared_ptr<const core::TaskError> te);
  void IdleExit();
  // Who supervises: Run's loop runs a lone connection on its own thread, the ticker leaves a run
  // without connections to that loop, anyone else starts threads.
  enum class Supervisor { kAny, kRunLoop, kTicker };
  void Supervise(Supervisor by = Supervisor::kAny);
  core::Error BestErr();
  void Worker();
  double BestSpeed();
  std::shared_ptr<Source> PickSource(const std::shared_ptr<Source>& preferred);
  bool MayStealFor(const Source& src);
  // Applies the error policy (Decide) to a fetch of src that wrote written bytes and failed
  // with err: the run's counts, the source's state and errors, the log line, the abort. attempt
  // is the worker's counter (changed here); the backoff grows with the attempts after
  // progress_mark, the value attempt had when bytes last arrived. The action and the wait before
  // a retry.
  std::pair<Action, core::Duration> Handle(const std::shared_ptr<Source>& src,
                                           const core::Error& err, int64_t written, int& attempt,
                                           int progress_mark = 0);
  // Signals the supervisor without blocking.
  void Notify();

  // A host slot for a worker: the run's one slot that waits in the host's queue when no worker
  // holds it, else a spare one with yield (none when the host has no slot free; yield is null
  // for the queued one). The release acts once.
  core::Result<std::optional<std::function<void()>>> TakeSlot(core::HTTPClientFactory& http,
                                                             const std::string& host,
                                                             std::shared_ptr<SlotYield>& yield);

  // --- seg_fetch.cc: one ranged request.
  // The If-Range value for src: "" when switched off, else the strong ETag, else Last-Modified.
  std::string IfRange(const Source& src) const;
  // For ref: ChangedError(reason), or the web-page error when an answer of answer_type became
  // a web page; for a mirror: file_changed "mirror content changed: <reason>".
  core::Error SourceChangedError(const Source& src, std::string_view reason,
                                 std::string_view answer_type);
  // One ranged request for seg from src; release gives the host slot back (may run early here;
  // later calls do nothing); yield, for a spare slot, ends the request with ErrYielded when the
  // slot is asked back. The bytes written and the error.
  Delivered Fetch(const std::shared_ptr<Source>& src, segfile::Segment* seg,
                  const std::function<void()>& release, SlotYield* yield = nullptr);
  // Streams the body of a 206 for seg from offset into the part file; expected: its length.
  Delivered Stream(const core::Context& req_ctx, core::StallTimer& wd, core::HTTPBody& body,
                   segfile::Segment* seg, Source& src, int64_t offset, int64_t expected);
  // Hands what of data at offset still belongs to seg to the writer, once the buffer handed over
  // before through ticket is written: whether the stream stops here (the segment is claimed to
  // its end, or ended inside data), or an error (the segment rolled back). data stays the
  // writer's until ticket.Wait.
  core::Result<bool> Flush(segfile::Segment* seg, std::string_view data, int64_t offset,
                           PartWriter::Ticket& ticket);
  // Success: retry at once with the source's current data URL.
  core::Result<void> Reresolve(Source& src, int gen);
  // Success: size and validators unchanged.
  core::Result<void> Recheck(Source& src);

  // --- adaptive.cc: connection count and take-over.
  void Adapt(SteadyTime now);
  bool RetireIfOverTarget();
  bool PreemptSlow(const Source& src);
  // (the segment being handed over or null, whether to try again shortly).
  std::pair<segfile::Segment*, bool> PreemptTail(double speed);

  // --- mirrors.cc: mirror verification.
  // Checks every pending source; returns when all checks ended.
  void VerifyMirrors();
  // Reference samples, fetched once and shared by the checks.
  using RefSamples = std::function<core::Result<std::vector<std::string>>()>;
  // Success: accepted.
  core::Result<void> VerifyMirror(Source& src, const std::vector<int64_t>& offsets,
                                  const RefSamples& ref_samples);
  core::Result<std::string> Sample(Source& src, int64_t offset, int64_t length);
  core::Result<std::string> SampleOnce(Source& src, int64_t offset, int64_t length, bool& retry);
  // After a finished run in which mirrors delivered bytes: the part file against the reference
  // source's announced digest (success when it announced none or the digest matches).
  core::Result<void> VerifyFinished();

  // --- inflight map.
  void InflightPut(segfile::Segment* seg, std::shared_ptr<InflightReq> req);
  void InflightDelete(segfile::Segment* seg, const InflightReq* req);
  bool InflightHas(segfile::Segment* seg);
  std::vector<std::pair<segfile::Segment*, std::shared_ptr<InflightReq>>> InflightSnapshot();

  // Set at construction.
  Downloader& downloader_;
  Requester& requester_;
  const core::Job& job_;
  RunConfig cfg_;
  ProbeFacts info_;         // the reference source's probe
  std::string first_type_;  // the Content-Type of the run's first answer
  int64_t size_ = 0;
  segfile::PartFile& part_;
  std::unique_ptr<segfile::Planner> planner_;
  std::unique_ptr<segfile::Checkpointer> checkpointer_;
  std::vector<std::shared_ptr<Source>> sources_;
  std::shared_ptr<Source> ref_;
  int64_t span_ = 0;                        // 0: the whole rest of a segment per request
  std::shared_ptr<core::Limiter> limiter_;  // never null
  core::Context parent_;
  core::Context ctx_ = core::Context::Background();
  core::CancelCauseFunc cancel_;
  core::ThreadGroup threads_;
  core::Channel<bool> wake_{1};
  PrefixDigest* digest_ = nullptr;
  std::unique_ptr<PartWriter> writer_;  // while Run runs

  std::mutex mu_;   // guards alive_ down to idle_exit_at_
  int alive_ = 0;   // workers running
  int target_ = 0;  // workers the run aims at
  int budget_ = 0;  // the most workers the run may grow to
  core::Error fatal_;
  std::shared_ptr<const core::TaskError> last_err_;
  double last_add_rate_ = 0;
  SteadyTime throttled_at_{};
  SteadyTime idle_exit_at_{};

  std::mutex inflight_mu_;  // guards inflight_
  std::map<segfile::Segment*, std::shared_ptr<InflightReq>> inflight_;

  std::atomic<int32_t> streaming_{0};
  // A worker holds the run's one slot taken in the host's queue; the others take spare slots, so
  // that the run's further connections never keep another download from its first.
  std::atomic<bool> firm_held_{false};
  std::atomic<bool> slot_short_{false};  // a spare slot was refused since the last respawn
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> limiter_wait_ns_{0};
  std::atomic<int64_t> mirror_bytes_{0};  // bytes written from sources other than ref_

  // The supervisor's own, used by Run's thread or, while that thread is a connection, the ticker.
  core::Duration tick_every_{0};
  core::Duration segments_every_{0};
  core::Duration adapt_every_{0};
  SteadyTime next_tick_{};
  std::optional<SteadyTime> last_segments_;
  int last_conns_ = -1;
  std::atomic<bool> checkpoint_due_{false};
  // adaptive.cc
  SteadyTime adapt_at_{};
  int64_t adapt_bytes_ = 0;
  int64_t adapt_wait_ = 0;
};

// Where mirrors are sampled: 0, the 64 KiB-aligned middle, the tail (see mirrors.cc).
std::vector<int64_t> SampleOffsets(int64_t size, int64_t sample_len);
// (equal, comparable): the first reference algorithm the mirror also announces decides.
std::pair<bool, bool> SameDigests(const std::vector<core::Checksum>& ref,
                                  const std::vector<core::Checksum>& mirror);
// The first reason the validators differ ("ETag differs", "Last-Modified differs") or "".
std::string ValidatorChange(const std::string& our_etag, const std::string& our_last_mod,
                            const std::string& their_etag, const std::string& their_last_mod);
// The ETag unless weak.
std::string StrongETag(const std::string& etag);

}  // namespace dovrik::httpdl
