/*
 * Downloads one remote file into a local part file over one or more connections. Run builds an
 * Engine and passes control to RunAll, which starts workers, reacts to their exits and chooses the
 * result. Workers claim segments, fetch them and give their buffers to a PartWriter, whose Commit
 * callback advances the segment; that recorded progress feeds the reports, the saves and the
 * running digest. mu_ guards the segment table and the registered connections, ev_mu_ the exits
 * and wakeup flags between workers and RunAll. Workers, the write-behind thread and the background
 * thread are joined before Finish sizes, syncs and closes the file.
 */
#include "protocol/xfer/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/classify.h"
#include "platform/sys_error.h"
#include "protocol/xfer/internal/engine.h"
#include "protocol/xfer/watchdog.h"
#include "security/safe_path.h"

namespace dovrik::xfer {

using core::ErrorKind;

core::Result<core::JobResult> Run(const core::Context& ctx, Params params) {
  auto engine = internal::Engine::New(std::move(params));
  if (!engine) return core::Fail(engine.error());
  return (*engine)->RunAll(ctx);
}

namespace internal {

namespace {

constexpr int64_t kLimiterChunk = 32768;
// Each worker's data is started towards the disk every this many bytes, so that the flushes
// before each save and at the end wait for little more than the last few MiB.
constexpr int64_t kWriteBehindStep = 4 << 20;
// The digest is woken when the hashed prefix has grown by this much.
constexpr int64_t kDigestPokeStep = 1 << 20;

}  // namespace

// p_.first is still set when the run never took it over, for instance after a failure in New.
// RunAll closes the file itself, so the close here matters on the paths that do not get that far.
Engine::~Engine() {
  if (p_.first) (void)p_.first->Close();
  if (file_) (void)file_->Close();
}

// The params move into the engine before anything is checked, so an early return still releases
// the connection handed in with them.
core::Result<std::unique_ptr<Engine>> Engine::New(Params params) {
  std::unique_ptr<Engine> e(new Engine(std::move(params)));
  // On failure the engine's destructor closes first.
  if (!e->p_.job.report) {
    return core::Fail(core::NewError(ErrorKind::kInternal, "write", "xfer: incomplete job"));
  }
  if (!e->p_.dial) {
    return core::Fail(core::NewError(ErrorKind::kInternal, "connect", "xfer: no dialer"));
  }
  auto settings = SettingsOf(e->p_.job.env);
  const auto& dl = settings->downloads;
  e->rep_ = e->p_.job.report;
  e->lim_ = e->p_.job.limiter ? e->p_.job.limiter : std::make_shared<core::UnlimitedLimiter>();
  e->policy_ = PolicyFromSettings(*settings);
  // The first positive value wins: the download's own stall timeout, then the network read
  // timeout, then 60 seconds.
  if (dl.stall_timeout_sec > 0) {
    e->stall_ = std::chrono::seconds(dl.stall_timeout_sec);
  } else if (settings->network.read_timeout_sec > 0) {
    e->stall_ = std::chrono::seconds(settings->network.read_timeout_sec);
  } else {
    e->stall_ = std::chrono::seconds(60);
  }
  e->save_every_ = dl.state_save_interval_ms > 0
                       ? core::Duration(std::chrono::milliseconds(dl.state_save_interval_ms))
                       : std::chrono::seconds(1);
  // A floor on the save rate: a configured 10 ms becomes 50 ms.
  e->save_every_ = std::max<core::Duration>(e->save_every_, std::chrono::milliseconds(50));
  e->report_tick_ = e->p_.report_interval > core::Duration::zero() ? e->p_.report_interval
                                                                    : std::chrono::milliseconds(500);
  e->min_seg_ = e->p_.min_segment_size > 0 ? e->p_.min_segment_size
                : dl.min_segment_size > 0  ? dl.min_segment_size
                                           : 1048576;
  e->buf_size_ = static_cast<size_t>(e->p_.buffer_size > 0 ? e->p_.buffer_size : 65536);
  e->resumable_ = e->p_.remote.resumable;
  // Splitting needs both a server that can start at an offset and a known, positive size to
  // divide. Without either, one connection carries the whole file.
  e->splittable_ = e->p_.remote.resumable && e->p_.remote.size > 0;
  e->size_ = e->p_.remote.size;
  if (e->p_.connections < 1) e->p_.connections = 1;
  if (!e->splittable_) e->p_.connections = 1;
  const auto& checksum = e->p_.job.task.options.checksum;
  e->digest_algos_ = httpdl::StreamedDigests(
      dl.compute_sha256, dl.verify_checksums,
      checksum && !checksum->value.empty() ? checksum->algo : std::string());
  if (auto r = e->OpenFile(*settings); !r) return core::Fail(r.error());
  return e;
}

// Divides the file evenly, with no part smaller than min_seg_ unless the file itself is. For
// 10000001 bytes, 4 connections and a minimum of 1048576, n is min(4, 9) = 4 and part is 2500000;
// the last segment runs to size_ and so takes the odd byte.
void Engine::Plan() {
  segs_.clear();
  auto add = [&](int64_t start, int64_t end) {
    Seg seg;
    seg.s.index = static_cast<int64_t>(segs_.size());
    seg.s.start = start;
    seg.s.end = end;
    seg.s.source = p_.host;
    segs_.push_back(std::move(seg));
  };
  if (size_ == 0) {
    add(0, 0);
  } else if (splittable_) {
    int64_t n = std::max<int64_t>(std::min(p_.connections, size_ / min_seg_), 1);
    int64_t part = size_ / n;
    for (int64_t i = 0; i < n; ++i) add(part * i, i == n - 1 ? size_ : part * (i + 1));
  } else {
    // An end of -1 marks an unknown size; Fetch fills it in when the stream reaches the end of the
    // file.
    add(0, size_ < 0 ? -1 : size_);
  }
  next_index_ = static_cast<int64_t>(segs_.size());
  dirty_ = true;
}

std::vector<core::Segment> Engine::Table() {
  std::lock_guard lock(mu_);
  std::vector<core::Segment> out;
  for (const auto& seg : segs_) out.push_back(seg.s);
  return out;
}

bool Engine::AllCompleteLocked() const {
  return std::all_of(segs_.begin(), segs_.end(), [](const Seg& s) { return s.Complete(); });
}

// Length of the gapless run of written bytes from offset 0, with mu_ held. It follows complete
// segments from end to start: with 0-100 complete, 100-200 at 30 done and 200-300 complete, the
// answer is 130. A segment that does not reach past the current position stops the walk, which
// would otherwise loop forever on it.
int64_t Engine::PrefixLocked() const {
  int64_t at = 0;
  for (;;) {
    const Seg* next = nullptr;
    for (const auto& seg : segs_) {
      if (seg.s.start == at && (!next || seg.s.end > next->s.end)) next = &seg;
    }
    if (!next) return at;
    if (!next->Complete() || next->s.end <= at) return at + next->s.done;
    at = next->s.end;
  }
}

// Requires mu_. True means the caller should poke the digest once it has released the lock; it is
// false without a digest, so Committed can use digest_ unchecked after a true. Starting from 0, a
// prefix of 700000 is stored silently and one of 1100000 passes the 1 MiB step and wakes the
// digest.
bool Engine::AdvancePrefixLocked(const Seg* seg) {
  // Only the segment the prefix ends in moves it.
  if (!digest_ || seg->s.start > prefix_.load(std::memory_order_relaxed)) return false;
  int64_t now = PrefixLocked();
  if (now <= prefix_.load(std::memory_order_relaxed)) return false;
  prefix_.store(now, std::memory_order_relaxed);
  // A wakeup per read of a few KiB costs more than the hashing it starts; the digest looks on
  // its own now and then too.
  if (now - poked_at_ < kDigestPokeStep) return false;
  poked_at_ = now;
  return true;
}

// Must run before the workers start, since Committed reads digest_ from then on. The digest polls
// prefix_ through an atomic and so needs no mu_. A failed start is logged and leaves digest_ null:
// the download goes on and the result carries no checksums.
void Engine::StartDigest() {
  if (digest_algos_.empty()) return;
  {
    // Bytes already present in the segment table count at once, so the digest can begin with them.
    std::lock_guard lock(mu_);
    prefix_.store(PrefixLocked(), std::memory_order_relaxed);
    poked_at_ = prefix_.load(std::memory_order_relaxed);
  }
  auto started = httpdl::PrefixDigest::Start(
      path_, digest_algos_, [this] { return prefix_.load(std::memory_order_relaxed); });
  if (!started) {
    Log(core::Level::kWarn, "cannot hash the download while it runs",
        {{"error", started.error().Message()}});
    return;
  }
  digest_ = std::move(*started);
}

void Engine::Committed(Seg* seg, int64_t offset, int64_t length) {
  bool grew;
  {
    std::lock_guard lock(mu_);
    // The count does not fall here, and it is capped because a steal may have shortened the
    // segment while the write was under way. With start 1000 and end cut to 3000, a write of 200
    // bytes at 2900 gives 2100, stored as 2000; the other 100 belong to the new segment.
    int64_t done = std::max(seg->s.done, offset + length - seg->s.start);
    if (seg->s.end >= 0) done = std::min(done, seg->s.end - seg->s.start);
    seg->s.done = done;
    dirty_ = true;
    grew = AdvancePrefixLocked(seg);
  }
  if (grew) digest_->Poke();
}

// Buffers all have buf_size_ bytes, so any pooled one fits any stream. A new one is allocated
// outside the lock and left uninitialized.
std::unique_ptr<char[]> Engine::TakeBuffer() {
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      auto buf = std::move(pool_.back());
      pool_.pop_back();
      return buf;
    }
  }
  return std::unique_ptr<char[]>(new char[buf_size_]);
}

void Engine::GiveBuffer(std::unique_ptr<char[]> buf) {
  // Null is normal here: a stream whose writes were not left in flight has no spare buffer.
  if (!buf) return;
  std::lock_guard lock(pool_mu_);
  pool_.push_back(std::move(buf));
}

// Requires mu_. An unowned, unfinished segment with the lowest start goes first, which helps the
// hashed prefix grow. Failing that, the owned segment with the most bytes left is split and its
// second half goes to the caller. Null means there is nothing worth doing.
Seg* Engine::ClaimLocked(int id) {
  Seg* best = nullptr;
  for (auto& seg : segs_) {
    if (seg.owner == -1 && !seg.Complete() && (!best || seg.s.start < best->s.start)) best = &seg;
  }
  if (best) {
    best->owner = id;
    return best;
  }
  if (!splittable_) return nullptr;
  Seg* victim = nullptr;
  int64_t most = 0;
  auto left = [](const Seg& s) { return s.s.end < 0 ? -1 : s.s.end - s.s.start - s.s.done; };
  for (auto& seg : segs_) {
    if (seg.owner == -1 || seg.Complete()) continue;
    if (!victim || left(seg) > most) {
      victim = &seg;
      most = left(seg);
    }
  }
  // Below twice the minimum, a half would be smaller than min_seg_: with 1 MiB as the minimum, 1.5
  // MiB left is not split. An open-ended segment counts as -1 left and is refused here too.
  if (!victim || most < 2 * min_seg_) return nullptr;
  Seg stolen;
  stolen.s.index = next_index_++;
  // The cut is in the middle of what is left, not of the segment. For 0-10 MiB with 2 MiB done, 8
  // MiB are left, so the new segment is 6-10 MiB and the old one keeps 0-6 MiB.
  stolen.s.start = victim->s.start + victim->s.done + most / 2;
  stolen.s.end = victim->s.end;
  stolen.s.source = p_.host;
  stolen.owner = id;
  // The owner may be reading right now; Fetch rereads the end under mu_ before and after each read
  // and so stops at the new one.
  victim->s.end = stolen.s.start;
  // Other workers hold Seg pointers across this append, so segs_ has to be a container that leaves
  // its elements in place when it grows.
  segs_.push_back(std::move(stolen));
  dirty_ = true;
  return &segs_.back();
}

Seg* Engine::Claim(int id) {
  std::lock_guard lock(mu_);
  return ClaimLocked(id);
}

void Engine::Free(Seg* seg) {
  if (!seg) return;
  std::lock_guard lock(mu_);
  seg->owner = -1;
  seg->s.active = false;
}

void Engine::Register(int id, std::shared_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  conns_[id] = std::move(conn);
  had_conn_ = true;
}

void Engine::Unregister(int id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
}

size_t Engine::Registered() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

// The shared pointers are copied so that Abort runs without mu_ and a connection stays alive even
// if its worker drops it meanwhile.
void Engine::AbortAll() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, conn] : conns_) all.push_back(conn);
  }
  for (auto& conn : all) conn->Abort();
}

void Engine::Exit(WorkerExit e) {
  std::lock_guard lock(ev_mu_);
  exits_.push_back(std::move(e));
  ev_cv_.notify_all();
}

// Wakes RunAll when a segment is freed without a worker ending, so that it may start another
// worker on it during the backoff.
void Engine::PokeReleased() {
  std::lock_guard lock(ev_mu_);
  released_ = true;
  ev_cv_.notify_all();
}

void Engine::MarkDirty() {
  std::lock_guard lock(mu_);
  dirty_ = true;
}

void Engine::Log(core::Level level, std::string_view message, const core::StringMap& attrs) {
  rep_->Log(static_cast<int>(level), message, attrs);
}

core::Error Engine::HostedError(std::shared_ptr<const core::TaskError> te) {
  if (te && te->host.empty()) return te->With([&](core::TaskError& e) { e.host = p_.host; });
  return core::Error(std::move(te));
}

void Engine::SetStreaming(int delta) {
  int64_t n;
  {
    std::lock_guard lock(mu_);
    streaming_ += delta;
    n = streaming_;
  }
  rep_->Connections(n);
}

// Sleeps for d, or less when the file is complete or the run ends. False means the run has ended;
// after completion it returns true, and the caller's next Claim finds no work.
bool Engine::Backoff(const core::Context& ctx, core::Duration d) {
  std::unique_lock lock(ev_mu_);
  ev_cv_.wait_until(lock, std::chrono::steady_clock::now() + d,
                    [&] { return all_done_ || run_ended_; });
  return !ctx.IsDone();
}

// Splits a large wait so that no request to the limiter exceeds kLimiterChunk: 70000 bytes become
// 32768, 32768 and 4464. The first failure ends the wait.
core::Result<void> Engine::WaitLimiter(const core::Context& ctx, int64_t n) {
  while (n > 0) {
    int64_t chunk = std::min(n, kLimiterChunk);
    if (auto r = lim_->WaitN(ctx, chunk); !r) return core::Fail(r.error());
    n -= chunk;
  }
  return {};
}

// Works on a child context, so a fatal worker error can stop the other workers while parent still
// tells whether the caller canceled.
core::Result<core::JobResult> Engine::RunAll(const core::Context& parent) {
  auto [ctx, cancel] = core::WithCancel(parent);
  auto on_end = ctx.OnDone([this] {
    AbortAll();
    std::lock_guard lock(ev_mu_);
    run_ended_ = true;
    ev_cv_.notify_all();
  });

  // Detached from ctx, so reports and periodic saves go on while canceled workers wind down. It
  // ends through bg_cancel once they are joined.
  auto [bg_ctx, bg_cancel] = core::WithCancel(core::Context::Background());
  std::jthread background([this, bg = bg_ctx] {
    auto next_report = std::chrono::steady_clock::now() + report_tick_;
    auto next_save = std::chrono::steady_clock::now() + save_every_;
    for (;;) {
      if (bg.WaitUntil(std::min(next_report, next_save))) return;
      auto now = std::chrono::steady_clock::now();
      if (now >= next_report) {
        Report();
        next_report = now + report_tick_;
      }
      if (now >= next_save) {
        Save(false);
        next_save = now + save_every_;
      }
    }
  });

  wb_thread_ = std::jthread([this](std::stop_token stop) { WriteBehindLoop(stop); });
  StartDigest();
  // The digest follows the file, woken by Committed less often than after every write.
  writer_ = std::make_unique<httpdl::PartWriter>(*file_, nullptr, /*front_first=*/true);
  rep_->Resumable(resumable_);
  rep_->Phase("downloading");
  int64_t wanted = p_.connections;
  int64_t active = 0;
  int next_id = 0;
  std::vector<std::jthread> workers;
  core::Error fatal, last;
  auto launch = [&] {
    // The claim uses the id the worker is about to get, so the segment has its owner before the
    // thread exists. The first worker takes over the connection that came with the params; later
    // ones start without one and dial.
    while (active < wanted) {
      Seg* seg = Claim(next_id);
      if (!seg) break;
      std::shared_ptr<Conn> conn;
      if (p_.first) {
        conn = std::shared_ptr<Conn>(std::move(p_.first));
        Register(next_id, conn);
      }
      int id = next_id++;
      ++active;
      workers.emplace_back([this, ctx, id, seg, conn] { Worker(ctx, id, seg, conn); });
    }
    // One connection writes its own buffers; from the second on, one thread writes them all.
    if (active > 1) writer_->Start();
  };
  launch();
  // Still set when there was nothing to claim, as when the table was already complete.
  if (p_.first) {
    (void)p_.first->Close();
    p_.first.reset();
  }
  // Ends when the last worker has reported its exit. Exits are handled before released_, which
  // stays set for the next pass.
  while (active > 0) {
    WorkerExit exit;
    bool got_exit = false;
    {
      std::unique_lock lock(ev_mu_);
      ev_cv_.wait(lock, [&] { return released_ || !exits_.empty(); });
      if (!exits_.empty()) {
        exit = std::move(exits_.front());
        exits_.pop_front();
        got_exit = true;
      } else {
        released_ = false;
      }
    }
    if (got_exit) {
      --active;
      switch (exit.kind) {
        // The limit falls to the workers still running: with 4 running and one refused, it becomes
        // 3. It stays at 1 or more so that the freed segment can still find a worker.
        case ExitKind::kConnLimit: {
          int64_t w = std::max<int64_t>(active, 1);
          if (wanted > w) {
            wanted = w;
            Log(core::Level::kInfo, "server refused an extra connection, continuing with fewer",
                {{"connections", std::to_string(w)}});
          }
          break;
        }
        // One worker out of retries does not fail the run while others are active; they can claim
        // its segment. Its error is kept in case the file stays incomplete.
        case ExitKind::kGaveUp:
          last = exit.err;
          if (active > 0 && wanted > active) wanted = active;
          break;
        // The first fatal error is the one reported. Canceling aborts the other connections, and
        // what those workers then return is a consequence of it.
        case ExitKind::kFatal:
          if (!fatal) {
            fatal = exit.err;
            cancel();
          }
          break;
        default:
          break;
      }
    }
    {
      bool complete;
      {
        std::lock_guard lock(mu_);
        complete = AllCompleteLocked();
      }
      // Workers asleep in Backoff have nothing left to fetch; this wakes them instead of letting
      // the delay run out.
      if (complete) {
        std::lock_guard lock(ev_mu_);
        all_done_ = true;
        ev_cv_.notify_all();
      }
    }
    // No launch right after a worker gave up, or a replacement would at once repeat the attempts
    // that had just run out.
    if (!fatal && !ctx.IsDone() && !(got_exit && exit.kind == ExitKind::kGaveUp)) launch();
  }
  // The order matters: workers stop submitting, then the writer goes, then the threads that use
  // the file and the table. The final Save and Report thus see a table that nothing changes any
  // more.
  for (auto& w : workers) w.join();
  writer_.reset();  // idle: every worker waited for its last write
  wb_thread_.request_stop();
  wb_thread_.join();

  bg_cancel();
  background.join();
  Save(true);
  Report();
  rep_->Connections(0);

  core::Result<core::JobResult> result;
  bool complete;
  {
    std::lock_guard lock(mu_);
    complete = AllCompleteLocked();
  }
  // The caller's cancellation outranks any error it may have provoked. A complete file outranks an
  // earlier kGaveUp, since other workers finished that segment.
  if (auto err = parent.Err()) {
    result = core::Fail(err);
  } else if (fatal) {
    result = core::Fail(fatal);
  } else if (complete) {
    result = Finish(parent);
  } else if (last) {
    result = core::Fail(last);
  } else {
    result = core::Fail(core::NewError(ErrorKind::kInternal, "read",
                                       "transfer ended with missing segments"));
  }
  // The callback is removed before cancel, so that an ordinary end does not run AbortAll.
  on_end = core::Context::Registration();
  cancel();
  (void)file_->Close();
  return result;
}

void Engine::WriteBehind(int64_t offset, int64_t length) {
  {
    std::lock_guard lock(wb_mu_);
    wb_ranges_.emplace_back(offset, length);
  }
  wb_cv_.notify_one();
}

// Takes the whole queue in one swap and does the file calls without the lock, so workers can keep
// adding ranges. Errors are dropped because this just starts writes early; Finish syncs the file
// and checks the result.
void Engine::WriteBehindLoop(std::stop_token stop) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (;;) {
    {
      std::unique_lock lock(wb_mu_);
      wb_cv_.wait(lock, stop, [&] { return !wb_ranges_.empty(); });
      if (wb_ranges_.empty()) return;  // stopped; the final flush covers what is left
      ranges.swap(wb_ranges_);
    }
    for (auto [offset, length] : ranges) (void)file_->WriteBehind(offset, length);
    ranges.clear();
  }
}

// The count lives on the segment, so it follows the segment to whichever worker claims it next.
int64_t Engine::AttemptsOf(Seg* seg) {
  std::lock_guard lock(mu_);
  return seg->attempts;
}

// Each pass either dials, when there is no connection, or fetches the current segment. Failures of
// both kinds meet in the retry code at the bottom, which frees the segment, sleeps and claims
// again, perhaps a different one. Every return goes through end, which reports the one exit RunAll
// counts.
void Engine::Worker(const core::Context& ctx, int id, Seg* seg, std::shared_ptr<Conn> conn) {
  int64_t attempt = AttemptsOf(seg);
  int64_t progress_mark = 0;  // attempt when bytes last arrived: the backoff restarts there
  bool limited = false;
  auto end = [&](ExitKind kind, core::Error err = core::Error()) {
    if (conn) {
      Unregister(id);
      (void)conn->Close();
    }
    // Freed before the exit is reported, so that RunAll's launch in response can already claim it.
    Free(seg);
    Exit({.id = id, .kind = kind, .err = std::move(err)});
  };
  auto drop = [&] {
    Unregister(id);
    conn->Abort();
    (void)conn->Close();
    conn.reset();
  };
  for (;;) {
    if (ctx.IsDone()) return end(ExitKind::kCanceled);
    core::Error err;
    bool progressed = false;
    bool forced_retry = false;
    if (!conn) {
      // This worker was refused when no connection was registered. Now another one is, so it
      // leaves the transfer to that one instead of dialing again.
      if (limited && Registered() > 0) return end(ExitKind::kConnLimit);
      auto dialed = p_.dial(ctx);
      if (dialed) {
        conn = std::shared_ptr<Conn>(std::move(*dialed));
        Register(id, conn);
        limited = false;
        // If the run ended before Register, AbortAll did not see this connection. Checking after
        // registering closes that gap.
        if (ctx.IsDone()) conn->Abort();
        continue;
      }
      err = dialed.error();
      if (!ctx.IsDone()) {
        auto te = core::ClassifyNetError(err, "connect", p_.host);
        bool others;
        bool ever;
        {
          std::lock_guard lock(mu_);
          others = !conns_.empty();
          ever = had_conn_;
        }
        if (core::Is(err, ErrConnLimit)) {
          if (others) return end(ExitKind::kConnLimit);
          // No connection is registered that could finish the file, so this worker stays and goes
          // on to the retry decision.
          limited = true;
        } else if (!te->retryable && others) {
          Log(core::Level::kWarn, "additional connection failed, continuing with fewer",
              {{"kind", std::string(core::ToString(te->kind))},
               {"code", std::to_string(te->code)},
               {"error", te->message}});
          return end(ExitKind::kConnLimit);
        } else if (!te->retryable && ever) {
          // The server has accepted a connection in this run before, so an error that looks
          // permanent is still retried. Without that history it ends the run as fatal.
          forced_retry = true;
        }
        err = HostedError(te);
      }
    } else {
      int64_t before;
      {
        std::lock_guard lock(mu_);
        before = seg->s.done;
      }
      auto fetched = Fetch(ctx, *conn, seg);
      if (!fetched.err) {
        if (!fetched.reusable) drop();
        Free(seg);
        seg = Claim(id);
        if (!seg) return end(ExitKind::kIdle);
        attempt = AttemptsOf(seg);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        progressed = seg->s.done > before;
      }
      drop();
      // A disk or limiter failure would meet a new connection just the same, so it ends the run
      // rather than costing a retry.
      if (fetched.local && !ctx.IsDone()) {
        return end(ExitKind::kFatal, fetched.err);
      }
      err = fetched.err;
    }
    if (ctx.IsDone()) return end(ExitKind::kCanceled);
    auto te = core::ClassifyNetError(err, "read", p_.host);
    if (!te->retryable && !forced_retry) return end(ExitKind::kFatal, HostedError(te));
    {
      std::lock_guard lock(mu_);
      // Without resume the next stream starts at byte 0 again. The progress and the speed baseline
      // go back with it, and the digest is void because bytes it may have hashed are about to be
      // rewritten.
      if (!resumable_ && seg->s.done > 0) {
        seg->s.done = 0;
        seg->last_done = 0;
        dirty_ = true;
        digest_void_ = true;
      }
    }
    // Bytes restart the backoff but not the count: a server that cuts every answer short must
    // not keep a run going without end.
    if (progressed && resumable_) progress_mark = attempt;
    // With max_retries at 3, attempts 1 to 3 are made and the next failure gives up. A negative
    // value gives up at the first failure, as 0 does.
    if (policy_.max_retries < 0 || policy_.max_retries < attempt + 1) {
      return end(ExitKind::kGaveUp, HostedError(te));
    }
    attempt += 1;
    {
      std::lock_guard lock(mu_);
      seg->attempts = attempt;
    }
    // Bytes received at attempt 5 set the mark to 5, so attempt 6 waits as step 1 and a fruitless
    // attempt 7 as step 2. The floor of 1 covers a newly claimed segment whose count lies below
    // the mark.
    const core::Duration delay =
        Delay(policy_, std::max<int64_t>(attempt - progress_mark, 1), te->RetryAfter());
    Log(core::Level::kWarn, "transfer error, retrying",
        {{"attempt", std::to_string(attempt)},
         {"kind", std::string(core::ToString(te->kind))},
         {"code", std::to_string(te->code)},
         {"error", te->message},
         {"delayMs", core::DelayMsText(delay)}});
    rep_->Retrying(*te, delay);
    // Given up before the sleep, so that another worker can continue it meanwhile.
    Free(seg);
    seg = nullptr;
    PokeReleased();
    if (!Backoff(ctx, delay)) {
      return end(ExitKind::kCanceled);
    }
    seg = Claim(id);
    if (!seg) return end(ExitKind::kIdle);
    // Takes the higher count, so changing segments after a failure does not renew the retries.
    attempt = std::max(attempt, AttemptsOf(seg));
  }
}

// Streams a segment from its last committed byte to its end. On success, reusable tells whether
// the connection may open another stream; on failure, local marks errors of this machine, which
// Worker treats as fatal. The caller must own seg.
FetchResult Engine::Fetch(const core::Context& ctx, Conn& conn, Seg* seg) {
  int64_t offset, end;
  {
    std::lock_guard lock(mu_);
    offset = seg->s.start + seg->s.done;
    end = seg->s.end;
  }
  if (end >= 0 && offset >= end) return {.reusable = true};

  auto dog = WatchConn(p_.clock != nullptr ? *p_.clock : core::SystemClock(), stall_, conn);
  auto opened = conn.Open(ctx, offset);
  dog->Pause();
  if (!opened) {
    // The watchdog's abort surfaces as some connection error; the stall is reported in its place
    // because it is the cause.
    if (dog->Fired()) return {.err = StallError(p_.host, stall_)};
    return {.err = opened.error()};
  }
  std::unique_ptr<Stream> stream = std::move(*opened);

  {
    std::lock_guard lock(mu_);
    seg->s.active = true;
  }
  SetStreaming(1);
  // Reading goes on into the spare buffer while the writer has the other one.
  std::unique_ptr<char[]> buf = TakeBuffer(), spare;
  httpdl::PartWriter::Ticket ticket;
  struct SegCommitter final : httpdl::PartWriter::Committer {
    SegCommitter(Engine& e, Seg* seg) : e(e), seg(seg) {}
    void Commit(int64_t at, int64_t length) override { e.Committed(seg, at, length); }
    Engine& e;
    Seg* seg;
  } committer(*this, seg);
  // Declared after the ticket, the committer and the buffers, so it is destroyed before them. Its
  // wait keeps them alive until the writer is done, on every way out of the function.
  struct Cleanup {
    Engine* e;
    Seg* seg;
    httpdl::PartWriter::Ticket& ticket;
    std::unique_ptr<char[]>& buf;
    std::unique_ptr<char[]>& spare;
    ~Cleanup() {
      (void)ticket.Wait();  // the writer may still read a buffer
      {
        std::lock_guard lock(e->mu_);
        seg->s.active = false;
      }
      e->SetStreaming(-1);
      e->GiveBuffer(std::move(buf));
      e->GiveBuffer(std::move(spare));
    }
  } cleanup{this, seg, ticket, buf, spare};

  int64_t behind = offset;  // where this stream's data not yet started towards the disk begins
  int64_t told = -1;        // the end last given to the stream
  // The write in flight ends the stream when it failed, whatever else did.
  auto settle = [&]() -> core::Result<void> {
    if (auto w = ticket.Wait(); !w) return core::Fail(core::Error(ClassifyLocal(w.error(), "write")));
    return {};
  };
  // Closes the stream, then waits for the pending write. If that write failed, its error replaces
  // the one passed in and counts as local.
  auto fail = [&](core::Error err, bool local = false) {
    (void)stream->Close();
    if (auto w = settle(); !w) return FetchResult{.err = w.error(), .local = true};
    return FetchResult{.err = std::move(err), .local = local};
  };
  for (;;) {
    {
      std::lock_guard lock(mu_);
      end = seg->s.end;
    }
    size_t want = buf_size_;
    if (end >= 0) {
      if (end - offset <= 0) break;
      if (end != told) {
        stream->SetEnd(end);
        told = end;
      }
      // Capped at the segment's end, so that the read does not run into the next segment.
      want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf_size_), end - offset));
    }
    dog->Kick();
    auto got = stream->Read(std::span<char>(buf.get(), want));
    dog->Pause();
    if (got && *got > 0) {
      int64_t c = static_cast<int64_t>(*got);
      // The watchdog is paused here, so time spent waiting for bandwidth is not taken for a stall.
      // The whole read is charged, including bytes a steal may cut off below.
      if (auto r = WaitLimiter(ctx, c); !r) {
        if (ctx.IsDone()) return fail(ctx.Err());
        return fail(core::NewError(ErrorKind::kInternal, "read",
                                   "bandwidth limiter: " + r.error().Message(), r.error()),
                    true);
      }
      {
        // With offset 1000 and 500 bytes read, an end moved to 1200 keeps 200 of them. An end
        // moved to 900 gives a negative count: nothing is written and the next pass leaves the
        // loop.
        std::lock_guard lock(mu_);
        end = seg->s.end;
      }
      // A steal may have moved the end below what this read brought: the rest belongs to the
      // thief.
      if (end >= 0) c = std::min(c, end - offset);
      if (c > 0) {
        // Settled: everything up to offset is written.
        if (auto w = settle(); !w) return fail(w.error(), true);
        if (offset - behind >= kWriteBehindStep) {
          WriteBehind(behind, offset - behind);
          behind = offset;
        }
        writer_->Submit(ticket, committer, offset,
                        std::string_view(buf.get(), static_cast<size_t>(c)));
        offset += c;
        // The writer still reads buf, so the next read goes into the other buffer. That one is
        // free again, because the settle above waited for the previous write.
        if (ticket.InFlight()) {
          if (!spare) spare = TakeBuffer();
          std::swap(buf, spare);
        }
      }
    }
    // Checked after the received bytes were submitted, so a retry need not fetch them again.
    if (dog->Fired()) return fail(StallError(p_.host, stall_));
    if (got) continue;
    if (!core::Is(got.error(), core::ErrEOF)) {
      if (ctx.IsDone()) return fail(ctx.Err());
      return fail(got.error());
    }
    // The segment's end is decided on what is written.
    if (auto w = settle(); !w) return fail(w.error(), true);
    bool was_open;
    {
      std::lock_guard lock(mu_);
      // For a file of unknown size, the end of the stream defines both the segment's end and the
      // size.
      was_open = seg->s.end == -1;
      if (was_open) {
        seg->s.end = offset;
        size_ = offset;
        dirty_ = true;
      }
      end = seg->s.end;
    }
    // An end of file short of the segment's end, such as at 4200 of 5000, is a network error, and
    // a resumable retry continues from the committed bytes.
    if (was_open || offset >= end) break;
    auto te = core::NewError(ErrorKind::kNetwork, "read",
                             "connection closed before the end of the segment",
                             core::ErrUnexpectedEOF);
    return fail(HostedError(te));
  }
  if (auto w = settle(); !w) return fail(w.error(), true);
  // The bytes are already written, so a failed close does not fail the segment; it just keeps the
  // connection from being used again.
  auto closed = stream->Close();
  return {.reusable = static_cast<bool>(closed)};
}

// Copies the table under mu_ and calls the reporter after releasing it, so a slow reporter does
// not hold up the workers.
void Engine::Report() {
  std::vector<core::Segment> copies;
  int64_t sum = 0, size, streaming;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    bool first = last_report_ == std::chrono::steady_clock::time_point{};
    double elapsed = std::chrono::duration<double>(now - last_report_).count();
    for (auto& seg : segs_) {
      if (!first && elapsed > 0) {
        // Bytes since the last report over the elapsed time: from 1000000 to 3000000 in 0.5 s is
        // 4000000 per second. The first report has no earlier time to measure from. The floor of 0
        // covers a segment that started over.
        seg.s.speed = static_cast<int64_t>(
            static_cast<double>(std::max<int64_t>(seg.s.done - seg.last_done, 0)) / elapsed);
      }
      seg.last_done = seg.s.done;
      if (!seg.s.active) seg.s.speed = 0;
      copies.push_back(seg.s);
      sum += seg.s.done;
    }
    last_report_ = now;
    size = size_;
    streaming = streaming_;
  }
  // Stolen segments are appended to the table, so its order is not the order in the file.
  std::sort(copies.begin(), copies.end(),
            [](const core::Segment& a, const core::Segment& b) { return a.start < b.start; });
  rep_->Progress(sum, size);
  rep_->Segments(copies);
  rep_->Connections(streaming);
}

// Brings the part file to its exact length, syncs and closes it, and then collects the checksums.
// Runs after the workers and the writer are gone.
core::Result<core::JobResult> Engine::Finish(const core::Context& ctx) {
  int64_t size;
  {
    std::lock_guard lock(mu_);
    size = std::max<int64_t>(size_, 0);
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    return core::Fail(
        core::Error(ClassifyLocal(platform::Errno("stat", path_), "write")));
  }
  // The file on disk may differ in length from the data it should hold; it is set to exactly size
  // before the sync.
  if (st.st_size != size) {
    if (auto r = file_->Truncate(size); !r) return core::Fail(core::Error(ClassifyLocal(r.error(), "write")));
  }
  if (auto r = file_->Sync(); !r) return core::Fail(core::Error(ClassifyLocal(r.error(), "write")));
  if (auto r = file_->Close(); !r && !core::Is(r.error(), segfile::ErrPartFileClosed)) {
    return core::Fail(core::Error(ClassifyLocal(r.error(), "write")));
  }
  core::StringMap sums;
  bool void_digest;
  {
    std::lock_guard lock(mu_);
    void_digest = digest_void_;
  }
  // A void digest is skipped and the checksums stay empty. Otherwise Finish waits for the hash up
  // to size; a cancellation during it fails the job, while other errors are just logged.
  if (digest_ && !void_digest) {
    auto got = digest_->Finish(ctx, size);
    if (got) {
      sums = std::move(*got);
    } else if (ctx.IsDone()) {
      return core::Fail(ctx.Err());
    } else {
      // The completion hashes the file itself then.
      Log(core::Level::kWarn, "cannot hash the download while it runs",
          {{"error", got.error().Message()}});
    }
  }
  digest_.reset();
  rep_->Progress(size, size);
  core::JobResult res;
  res.checksums = std::move(sums);
  res.files = {path_};
  res.staged = true;
  res.size = size;
  res.name = p_.file_name;
  res.meta = p_.meta;
  return res;
}

}  // namespace internal
}  // namespace dovrik::xfer
