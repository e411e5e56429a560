// The state of one Run: the segment table, the workers' connections, the part file and the resume
// logic. Private to the transfer engine.
//
// Locking: save_mu_ serialises state saves and is always taken before mu_. mu_ guards the segment
// table (every field of every segment), next_index_, size_, conns_, had_conn_, streaming_, dirty_,
// last_report_, digest_void_ and poked_at_; it is never held over network or file I/O or a
// Reporter call. ev_mu_ guards the exit queue, the released signal and all_done_. prefix_ is
// written under mu_ and read by the digest's thread without it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "protocol/httpdl/part_writer.h"
#include "protocol/httpdl/prefix_digest.h"
#include "protocol/xfer/engine.h"
#include "protocol/xfer/retry.h"
#include "segfile/part_file.h"

namespace dovrik::xfer::internal {

struct Seg {
  core::Segment s;
  int owner = -1;  // worker id, -1 when free
  int64_t last_done = 0;
  // Failed attempts in a row without progress, kept with the segment so that a worker that takes
  // it over continues the count instead of starting a fresh budget.
  int64_t attempts = 0;
  bool Complete() const { return s.end >= 0 && s.done >= s.end - s.start; }
};

enum class ExitKind { kIdle, kCanceled, kConnLimit, kGaveUp, kFatal };

struct WorkerExit {
  int id = 0;
  ExitKind kind = ExitKind::kIdle;
  core::Error err;
};

// What one fetch ended with: reusable tells whether the connection may open another stream; a
// local error (the part file, the limiter) ends the whole transfer.
struct FetchResult {
  bool reusable = false;
  core::Error err;
  bool local = false;
};

class Engine {
 public:
  // Checks the parameters, reads the settings and opens (or takes over) the part file.
  static core::Result<std::unique_ptr<Engine>> New(Params params);
  ~Engine();

  core::Result<core::JobResult> RunAll(const core::Context& ctx);

  // For tests of the plan.
  std::vector<core::Segment> Table();

 private:
  explicit Engine(Params params) : p_(std::move(params)) {}

  core::Result<void> OpenFile(const core::Settings& settings);
  // The resume step: true when the saved state was taken over.
  bool Resume(const std::string& target, std::optional<State>& decoded);
  core::Result<void> Restart(const std::optional<State>& decoded);
  void Plan();

  // Segments, under mu_.
  Seg* ClaimLocked(int id);
  Seg* Claim(int id);
  void Free(Seg* seg);
  bool AllCompleteLocked() const;
  // The bytes from 0 on that every segment has written: where the next segment starts at the
  // end of a complete one, into the first that is not.
  int64_t PrefixLocked() const;
  // After a write into seg: moves prefix_ on when seg holds its end; true when it moved, and the
  // digest is to be woken.
  bool AdvancePrefixLocked(const Seg* seg);
  void StartDigest();
  // The writer has written [offset, offset + length) of seg.
  void Committed(Seg* seg, int64_t offset, int64_t length);
  std::unique_ptr<char[]> TakeBuffer();
  void GiveBuffer(std::unique_ptr<char[]> buf);

  int64_t AttemptsOf(Seg* seg);
  void Worker(const core::Context& ctx, int id, Seg* seg, std::shared_ptr<Conn> conn);
  FetchResult Fetch(const core::Context& ctx, Conn& conn, Seg* seg);
  core::Result<void> WaitLimiter(const core::Context& ctx, int64_t n);
  bool Backoff(const core::Context& ctx, core::Duration d);
  void Register(int id, std::shared_ptr<Conn> conn);
  void Unregister(int id);
  size_t Registered();
  void AbortAll();
  void Exit(WorkerExit e);
  void PokeReleased();
  void SetStreaming(int delta);

  void Report();
  void Save(bool force);
  State Snapshot();
  core::Result<void> PersistLocked(const State& st);
  void MarkDirty();
  // Hands the written range [offset, offset + length) to the write-behind thread.
  void WriteBehind(int64_t offset, int64_t length);
  void WriteBehindLoop(std::stop_token stop);
  core::Result<core::JobResult> Finish(const core::Context& ctx);
  void Log(core::Level level, std::string_view message, const core::StringMap& attrs);
  core::Error HostedError(std::shared_ptr<const core::TaskError> te);

  // Set at construction.
  Params p_;
  std::shared_ptr<core::Reporter> rep_;
  std::shared_ptr<core::Limiter> lim_;
  std::unique_ptr<segfile::PartFile> file_;
  std::string path_;
  RetryPolicy policy_;
  core::Duration stall_{0}, save_every_{0}, report_tick_{0};
  int64_t min_seg_ = 0;
  size_t buf_size_ = 0;
  bool resumable_ = false, splittable_ = false;
  // The digests the run computes as it writes: "sha256" and the task's own checksum algorithm.
  std::vector<std::string> digest_algos_;

  std::mutex save_mu_;

  std::mutex pool_mu_;  // guards pool_
  std::vector<std::unique_ptr<char[]>> pool_;

  std::mutex mu_;
  std::deque<Seg> segs_;  // a deque: workers keep pointers to their segments while it grows
  int64_t next_index_ = 0;
  int64_t size_ = -1;
  std::map<int, std::shared_ptr<Conn>> conns_;
  bool had_conn_ = false;
  int64_t streaming_ = 0;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_report_{};
  // Bytes already hashed were written again (a server that cannot resume starts over): the
  // digest no longer tells what the file holds.
  bool digest_void_ = false;
  int64_t poked_at_ = 0;  // the prefix when the digest was last woken

  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  std::deque<WorkerExit> exits_;
  bool released_ = false;
  bool all_done_ = false;
  bool run_ended_ = false;  // the run context ended; wakes backoff waits

  // Written ranges waiting to be started towards the disk by wb_thread_: a worker never waits
  // on the device's queue itself.
  std::mutex wb_mu_;
  std::condition_variable_any wb_cv_;
  std::vector<std::pair<int64_t, int64_t>> wb_ranges_;

  std::atomic<int64_t> prefix_{0};
  std::unique_ptr<httpdl::PrefixDigest> digest_;  // its thread reads prefix_: after it
  // Several connections hand their buffers to one writer: writers at many offsets of one file
  // queue on its inode lock in the kernel. Its thread calls Committed: before digest_ goes.
  std::unique_ptr<httpdl::PartWriter> writer_;
  std::jthread wb_thread_;  // last: stops and joins before anything it uses goes
};

}  // namespace dovrik::xfer::internal
