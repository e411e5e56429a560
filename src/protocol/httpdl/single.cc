// The single-stream transfer: set-up, the attempt loop with its checkpoint, the read loop of one
// answer, and the retry rule.
#include "protocol/httpdl/single.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/classify.h"
#include "core/clock.h"
#include "core/errors.h"
#include "integrity/algo.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/rate_buffer.h"
#include "protocol/httpdl/results.h"
#include "protocol/httpdl/retry.h"
#include "segfile/checkpointer.h"

namespace dovrik::httpdl {

namespace {

// Largest piece asked of the body at once: the bandwidth limit and the stall timer act per piece.
// No smaller than curl's receive buffer, so that a delivery fits one piece.
constexpr size_t kMaxPiece = 65536;
// A filled buffer older than this is written even when not full, so progress stays current.
constexpr auto kFlushAfter = std::chrono::nanoseconds(199'999'999);
// The rate that sizes the buffer is measured over at least this long; a fast stream shows itself
// over the shorter span already and soon writes in large pieces.
constexpr auto kRateWindow = std::chrono::milliseconds(500);
constexpr auto kFirstSizing = std::chrono::milliseconds(50);

std::shared_ptr<core::Reporter> ReporterOf(const core::Job& job, const Requester& rq) {
  return job.report ? job.report : rq.report();
}

// Reports progress and changed connection counts every interval, from the downloader's ticker,
// until it is destroyed or the run's context ends. The destructor ends the ticks before the last
// reports, so none follows them.
class ProgressTask {
 public:
  ProgressTask(Ticker& ticker, const core::Context& ctx, core::Duration every,
               std::shared_ptr<core::Reporter> report, const SingleCounters& counters)
      : ctx_(ctx), report_(std::move(report)), counters_(counters) {
    if (report_) tick_ = ticker.Every(every, [this] { Tick(); });
  }
  ~ProgressTask() {
    tick_.Reset();
    if (!report_) return;
    report_->Progress(counters_.written.load(), counters_.total.load());
    report_->Connections(0);
  }
  ProgressTask(const ProgressTask&) = delete;
  ProgressTask& operator=(const ProgressTask&) = delete;

 private:
  void Tick() {
    if (ctx_.IsDone()) return;
    report_->Progress(counters_.written.load(), counters_.total.load());
    const int64_t conns = counters_.connections.load();
    if (conns != reported_) {
      report_->Connections(conns);
      reported_ = conns;
    }
  }

  const core::Context& ctx_;
  std::shared_ptr<core::Reporter> report_;
  const SingleCounters& counters_;
  int64_t reported_ = -1;  // never a count, so the first tick always reports connections
  Ticker::Handle tick_;    // last: ended first
};

// Ends an answer's request when the attempt is over: the watchdog first, so it cannot cancel a
// request that already ended, then the request (or the probe's kept answer) and its host slot.
struct Attempt {
  std::optional<core::HTTPResponse> resp;
  std::unique_ptr<core::StallTimer> wd;
  core::CancelCauseFunc end;
  core::ReleaseFunc release;  // none for the kept answer: its end returns the slot

  ~Attempt() { Done(); }
  // Idempotent.
  void Done() {
    if (resp && resp->body) resp->body->Close();
    if (wd) wd->Stop();
    if (end) std::exchange(end, nullptr)(core::Error());
    if (release) std::exchange(release, nullptr)();
  }
};

// The state of one RunSingle, from set-up to return.
class SingleRun {
 public:
  SingleRun(Downloader& d, const core::Context& ctx, Requester& rq, const core::Job& job,
            Source& src, ProbeInfo& info, const std::string& part_path,
            const std::string& control_path, std::optional<std::string> first_type)
      : d_(d),
        ctx_(ctx),
        rq_(rq),
        job_(job),
        src_(src),
        info_(info),
        part_path_(part_path),
        control_path_(control_path),
        first_type_(first_type ? std::move(*first_type) : info.content_type),
        report_(ReporterOf(job, rq)) {}

  core::Result<core::JobResult> Run();

 private:
  core::Result<core::JobResult> Attempts();
  core::Result<core::JobResult> Finish();
  // Saves the non-resumable state with the bytes of the current attempt; never fails the caller.
  void Checkpoint();
  // Logs a retry that next decided and shows it on the task (a retry at once is neither).
  void NoteRetry(const RetryDecision& next, int attempt);

  Downloader& d_;
  const core::Context& ctx_;
  Requester& rq_;
  const core::Job& job_;
  Source& src_;
  ProbeInfo& info_;
  const std::string& part_path_;
  const std::string& control_path_;
  const std::string first_type_;
  std::shared_ptr<core::Reporter> report_;

  std::unique_ptr<segfile::PartFile> pf_;
  std::optional<integrity::MultiHasher> hasher_;
  SingleCounters counters_;
  segfile::State template_;
  std::optional<core::HTTPResponse> kept_;  // the probe's answer until the first attempt
  core::CancelCauseFunc kept_end_;
};

core::Result<core::JobResult> SingleRun::Run() {
  const RunConfig& cfg = rq_.cfg();
  ResetState(rq_, job_, info_, control_path_, false);

  auto created = segfile::PartFile::Create(part_path_, info_.size, cfg.prealloc);
  if (!created) {
    info_.CloseBody();
    return core::Fail(created.error());
  }
  pf_ = std::move(*created);
  pf_->SetSize(-1);

  std::vector<std::string> algos = {"sha256"};
  if (cfg.checksum) {
    // An unknown algorithm is the verifier's problem; the stream hashes what it can.
    if (auto [name, known] = integrity::NormalizeAlgo(cfg.checksum->algo); known) {
      algos.push_back(name);
    }
  }
  auto hasher = integrity::NewMultiHasher(algos);
  if (!hasher) {
    info_.CloseBody();
    return core::Fail(core::NewError(core::ErrorKind::kInternal, "read", hasher.error().Message(),
                                     hasher.error()));
  }
  hasher_ = std::move(*hasher);

  counters_.written = 0;
  counters_.total = info_.size < 0 && info_.head_length > 0 ? info_.head_length : info_.size;
  counters_.connections = 0;
  template_ = StateTemplate(job_, info_, false);
  if (report_) report_->Phase("downloading");

  ProgressTask progress(d_.ticker(), ctx_, d_.options().progress_interval, report_, counters_);
  kept_ = std::exchange(info_.resp, std::nullopt);
  kept_end_ = std::exchange(info_.cancel, nullptr);
  auto result = Attempts();
  if (kept_) {
    if (kept_->body) kept_->body->Close();
    if (kept_end_) kept_end_(core::Error());
  }
  (void)pf_->Close();
  return result;
}

core::Result<core::JobResult> SingleRun::Attempts() {
  const RunConfig& cfg = rq_.cfg();
  int attempt = 0;
  counters_.challenges = 0;
  for (;;) {
    Attempt at;
    if (kept_) {
      at.resp = std::exchange(kept_, std::nullopt);
      at.end = std::exchange(kept_end_, nullptr);
      at.wd =
          std::make_unique<core::StallTimer>(*rq_.downloader().options().clock, cfg.stall, at.end);
    } else {
      auto acquired = rq_.env().http->Acquire(ctx_, src_.DataHost());
      if (!acquired) {
        Checkpoint();
        return core::Fail(AcquireErr(ctx_, acquired.error(), src_));
      }
      at.release = std::move(*acquired);
      auto [req_ctx, cancel] = core::WithCancelCause(ctx_);
      at.end = cancel;
      at.wd =
          std::make_unique<core::StallTimer>(*rq_.downloader().options().clock, cfg.stall, cancel);
      auto resp = rq_.Do(req_ctx, src_, "GET", src_.DataURL().first);
      if (!resp) {
        at.wd->Stop();
        const bool stalled = at.wd->Fired();
        at.Done();
        core::Error err = rq_.TransportErr(ctx_, resp.error(), &src_, "connect", stalled, false);
        RetryDecision next = SingleRetry(ctx_, rq_, err, attempt);
        if (!next.retry) {
          Checkpoint();
          return core::Fail(next.err);
        }
        NoteRetry(next, attempt);
        if (!SleepCtx(ctx_, next.delay)) {
          Checkpoint();
          return core::Fail(ctx_.Err());
        }
        continue;
      }
      at.resp = std::move(*resp);
    }

    auto [read, err] = StreamSingle(d_, ctx_, rq_, job_, src_, *at.resp, first_type_, *at.wd, *pf_,
                                    *hasher_, counters_);
    at.Done();
    if (!err) return Finish();
    if (core::Error done = ctx_.Err()) {
      Checkpoint();
      return core::Fail(done);
    }
    RetryDecision next = SingleRetry(ctx_, rq_, err, attempt);
    if (!next.retry) {
      Checkpoint();
      return core::Fail(next.err);
    }
    NoteRetry(next, attempt);
    const int64_t written = counters_.written.load();
    if (read > 0 || written > 0) {
      rq_.Logf(core::Level::kInfo, "stream interrupted, restarting from zero (no range support)",
               {{"written", std::to_string(written)}});
    }
    counters_.written = 0;
    hasher_->Reset();
    if (auto cut = pf_->Truncate(0); !cut) return core::Fail(cut.error());
    pf_->SetSize(-1);
    if (!SleepCtx(ctx_, next.delay)) {
      Checkpoint();
      return core::Fail(ctx_.Err());
    }
  }
}

core::Result<core::JobResult> SingleRun::Finish() {
  const int64_t written = counters_.written.load();
  counters_.total = written;
  if (auto cut = pf_->Truncate(written); !cut) return core::Fail(cut.error());
  if (auto synced = pf_->Sync(); !synced) return core::Fail(synced.error());
  std::error_code ignored;
  std::filesystem::remove(control_path_, ignored);
  return RunResult(info_, part_path_, written, hasher_->Sums());
}

void SingleRun::NoteRetry(const RetryDecision& next, int attempt) {
  auto te = core::AsTaskError(next.err);
  if (next.err == ErrRetryNow || !te) return;
  rq_.NoteRetry(*te, next.delay, attempt, src_.label);
}

void SingleRun::Checkpoint() {
  segfile::State st = template_;
  st.size = -1;
  st.segments = {{.start = 0, .end = -1, .done = counters_.written.load()}};
  segfile::Checkpointer saver(
      pf_.get(), control_path_, core::Duration{0}, [&] { return std::optional(st); },
      [this](std::string_view bytes) -> core::Result<void> {
        if (!report_) return {};
        auto saved = report_->SaveState(core::Bytes(bytes.begin(), bytes.end()));
        if (!saved) {
          rq_.WarnOnceKey("ckpt", "saving resume state failed",
                          {{"error", saved.error().Message()}});
        }
        return saved;
      });
  // A failed hand-over has warned already and the control file is only a convenience.
  (void)saver.Save();
}

// Sets the connection count for the duration of one body and reports each change.
class ConnectionMark {
 public:
  ConnectionMark(SingleCounters& counters, std::shared_ptr<core::Reporter> report)
      : counters_(counters), report_(std::move(report)) {
    counters_.connections = 1;
    if (report_) report_->Connections(1);
  }
  ~ConnectionMark() {
    counters_.connections = 0;
    if (report_) report_->Connections(0);
  }
  ConnectionMark(const ConnectionMark&) = delete;
  ConnectionMark& operator=(const ConnectionMark&) = delete;

 private:
  SingleCounters& counters_;
  std::shared_ptr<core::Reporter> report_;
};

// A buffer of the downloader's pool, given back when done.
class PooledBuffer {
 public:
  PooledBuffer(Downloader& d, size_t n) : d_(d), buf_(d.GetBuf(n)) {}
  ~PooledBuffer() { d_.PutBuf(std::move(buf_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::vector<char>& get() { return buf_; }

 private:
  Downloader& d_;
  std::vector<char> buf_;
};

}  // namespace

core::Result<core::JobResult> RunSingle(Downloader& d, const core::Context& ctx, Requester& rq,
                                        const core::Job& job, Source& src, ProbeInfo& info,
                                        const std::string& part_path,
                                        const std::string& control_path,
                                        std::optional<std::string> first_type) {
  SingleRun run(d, ctx, rq, job, src, info, part_path, control_path, std::move(first_type));
  return run.Run();
}

Delivered StreamSingle(Downloader& d, const core::Context& ctx, Requester& rq, const core::Job& job,
                       Source& src, core::HTTPResponse& resp, std::string_view first_type,
                       core::StallTimer& wd, segfile::PartFile& pf, integrity::MultiHasher& hasher,
                       SingleCounters& counters) {
  const int status = resp.status;
  if (status == 401) {
    if (rq.auth().Challenge(ctx, src, resp) && counters.challenges < 3) {
      ++counters.challenges;
      return {0, ErrRetryNow};
    }
    return {0, core::Error(rq.StatusError(resp, src, "read"))};
  }
  if (status == 206) {
    auto te = core::NewError(core::ErrorKind::kHTTP, "read", "unexpected 206 to a full request");
    te->host = src.acquire_host;
    te->retryable = false;
    return {0, core::Error(te)};
  }
  if (status < 200 || status > 299) return {0, core::Error(rq.StatusError(resp, src, "read"))};
  // Every attempt starts from zero, so a login or portal page would become the whole file.
  if (BecameWebPage(first_type, resp.header.Get("Content-Type"))) {
    return {0, WebPageError(src.acquire_host)};
  }

  counters.challenges = 0;
  const int64_t length = resp.content_length;
  if (length >= 0) {
    counters.total = length;
    pf.SetSize(length);
    if (auto room = segfile::CheckRoomFor(job.temp_dir, length, rq.cfg().reserve); !room) {
      return {0, room.error()};
    }
  }
  ConnectionMark mark(counters, ReporterOf(job, rq));
  RateBuffer sizing(static_cast<size_t>(rq.cfg().buf_size));
  PooledBuffer pooled(d, sizing.Size());
  std::vector<char>& buf = pooled.get();
  core::UnlimitedLimiter unlimited;
  core::Limiter& limiter = job.limiter ? *job.limiter : unlimited;

  size_t fill = 0;
  int64_t read = 0;
  auto last_flush = std::chrono::steady_clock::now();
  auto window_start = last_flush;
  size_t window_bytes = 0;
  bool sized_early = false;
  auto flush = [&]() -> core::Error {
    std::string_view data(buf.data(), fill);
    if (auto w = pf.WriteAt(data, counters.written.load()); !w) return w.error();
    (void)hasher.Write(data);
    counters.written += static_cast<int64_t>(fill);
    const auto now = std::chrono::steady_clock::now();
    window_bytes += fill;
    if (!sized_early && now - window_start >= kFirstSizing) {
      sized_early = true;
      sizing.ObserveEarly(static_cast<double>(window_bytes) /
                          std::chrono::duration<double>(now - window_start).count());
    }
    if (now - window_start >= kRateWindow) {
      sizing.Observe(static_cast<double>(window_bytes) /
                     std::chrono::duration<double>(now - window_start).count());
      window_start = now;
      window_bytes = 0;
    }
    last_flush = now;
    fill = 0;
    if (buf.size() != sizing.Size()) {
      d.PutBuf(std::move(buf));
      buf = d.GetBuf(sizing.Size());
    }
    return core::Error();
  };

  for (;;) {
    size_t want = std::min(buf.size() - fill, kMaxPiece);
    auto got = resp.body->Read(std::span<char>(buf.data() + fill, want));
    const bool ended = got && *got == 0;
    if (got && *got > 0) {
      const size_t n = *got;
      wd.Kick();
      wd.Pause();
      auto waited = limiter.WaitN(ctx, static_cast<int64_t>(n));
      read += static_cast<int64_t>(n);
      if (!waited) {
        return {read, rq.TransportErr(ctx, waited.error(), &src, "read", wd.Fired(), false)};
      }
      wd.Kick();
      fill += n;
    }
    const bool stopped = !got || ended;
    if (fill == buf.size() ||
        (fill > 0 && (stopped || std::chrono::steady_clock::now() - last_flush > kFlushAfter))) {
      if (core::Error err = flush()) return {read, err};
    }
    if (!got) {
      // A cut connection, a chunked body without its last chunk and a TLS stream ended without
      // close-notify all come here as read errors: retryable network failures, never a
      // complete file.
      return {read, rq.TransportErr(ctx, got.error(), &src, "read", wd.Fired(), false)};
    }
    if (!ended) continue;
    if (length < 0 || read == length) return {read, core::Error()};
    auto te = core::NewError(
        core::ErrorKind::kNetwork, "read",
        fmt::format("connection closed after {} of {} bytes", read, length),
        core::ErrUnexpectedEOF);
    te->host = src.acquire_host;
    te->retryable = true;
    return {read, core::Error(te)};
  }
}

RetryDecision SingleRetry(const core::Context& ctx, Requester& rq, const core::Error& err,
                          int& attempt) {
  if (err == ErrRetryNow) return {true, core::Duration{0}, err};
  auto te = core::AsTaskError(err);
  if (!te || !te->retryable || ctx.IsDone()) return {false, core::Duration{0}, err};
  const RunConfig& cfg = rq.cfg();
  const RetryStep step = NextRetry(te.get(), attempt, cfg.max_retries, cfg.max_delay);
  attempt = step.attempt;
  if (step.verdict != RetryVerdict::kRetry) return {false, core::Duration{0}, core::Error(te)};
  return {true, RetryDelay(step, cfg.base_delay, cfg.max_delay), core::Error(te)};
}

}  // namespace dovrik::httpdl
