// One ranged request of a segmented transfer: sending it, checking that the answer serves the
// asked bytes of the same file, streaming the body into the part file, and re-resolving an
// expired data URL or re-probing a source whose answers no longer fit.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>

#include "core/classify.h"
#include "core/errors.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/host_stats.h"
#include "protocol/httpdl/rate_buffer.h"
#include "protocol/httpdl/results.h"
#include "protocol/httpdl/segmented.h"
#include "security/redact.h"

namespace dovrik::httpdl {

namespace {

using std::chrono::steady_clock;

// Largest single read from a body: big enough to keep system calls few, small enough that the
// limiter and the stall timer see the stream often; curl's receive buffer is no larger, so that a
// delivery fits one read.
constexpr size_t kReadPiece = 65536;
constexpr auto kFirstSpeedWindow = std::chrono::milliseconds(250);
constexpr auto kSpeedWindow = std::chrono::milliseconds(500);
// A fast connection gets its large buffer and the writer thread this soon, long before the first
// speed window ends.
constexpr auto kFirstSizing = std::chrono::milliseconds(50);
// Progress and resume state stay current even when the buffer fills slowly.
constexpr auto kFlushEvery = std::chrono::milliseconds(200);

class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> fn_;
};

core::Error NotResumableError(const Source& src, std::string message) {
  auto te = core::NewError(core::ErrorKind::kNotResumable, "read", std::move(message));
  te->host = src.acquire_host;
  te->retryable = false;
  return core::Error(te);
}

// Whether url is where src's own URL leads without any redirect.
bool IsOwnURL(const Source& src, const std::string& url) {
  ProbeInfo cmp;
  cmp.final_url = url;
  cmp.requested = src.orig.String();
  return !cmp.Redirected();
}

// The take-over that ended a request, or none.
core::Error TakeOverCause(const core::Context& req_ctx) {
  core::Error cause = req_ctx.Cause();
  if (core::Is(cause, ErrPreempted)) return ErrPreempted;
  if (core::Is(cause, ErrYielded)) return ErrYielded;
  return {};
}

}  // namespace

std::string StrongETag(const std::string& etag) {
  return etag.starts_with("W/") ? std::string() : etag;
}

std::string ValidatorChange(const std::string& our_etag, const std::string& our_last_mod,
                            const std::string& their_etag, const std::string& their_last_mod) {
  if (!our_etag.empty() && !their_etag.empty() && our_etag != their_etag) return "ETag differs";
  if (StrongETag(our_etag).empty() && !our_last_mod.empty() && !their_last_mod.empty() &&
      our_last_mod != their_last_mod) {
    return "Last-Modified differs";
  }
  return "";
}

std::string SegRun::IfRange(const Source& src) const {
  if (src.no_if_range.load()) return "";
  auto [etag, last_mod] = src.Validators();
  std::string strong = StrongETag(etag);
  return strong.empty() ? last_mod : strong;
}

core::Error SegRun::SourceChangedError(const Source& src, std::string_view reason,
                                       std::string_view answer_type) {
  if (&src == ref_.get()) {
    // Not a new version but a login or portal page: restarting would save the page as the file.
    if (BecameWebPage(first_type_, answer_type)) return WebPageError(src.acquire_host);
    return ChangedError(reason);
  }
  auto te = core::NewError(core::ErrorKind::kFileChanged, "read",
                           fmt::format("mirror content changed: {}", reason));
  te->host = src.acquire_host;
  te->retryable = false;
  return core::Error(te);
}

void SlotYield::Ask() {
  core::CancelCauseFunc cancel;
  {
    std::lock_guard lock(mu_);
    asked_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel(ErrYielded);
}

bool SlotYield::Meet(core::CancelCauseFunc cancel) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(cancel);
  return !asked_;
}

Delivered SegRun::Fetch(const std::shared_ptr<Source>& src, segfile::Segment* seg,
                        const std::function<void()>& release, SlotYield* yield) {
  const int64_t pos = seg->Pos();
  const int64_t end = seg->End();
  if (pos >= end) return {0, {}};
  const int64_t last = span_ > 0 && span_ < end - pos ? pos + span_ : end;
  const auto [url, gen] = src->DataURL();

  auto [req_ctx, cancel_req] = core::WithCancelCause(ctx_);
  auto entry = std::make_shared<InflightReq>();
  entry->src = src;
  entry->cancel = cancel_req;
  entry->started = steady_clock::now();
  InflightPut(seg, entry);
  core::StallTimer wd(*requester_.downloader().options().clock, cfg_.stall, cancel_req);
  std::optional<core::HTTPResponse> resp;
  // The take-over waits for the in-flight entry to go, so it goes only after the connection.
  OnExit cleanup([&] {
    if (yield) yield->Meet(nullptr);
    if (resp) resp->body->Close();
    wd.Stop();
    InflightDelete(seg, entry.get());
    cancel_req(core::Error());
  });
  if (yield && !yield->Meet(cancel_req)) return {0, ErrYielded};

  const std::string if_range = IfRange(*src);
  auto sent = requester_.Do(req_ctx, *src, "GET", url, [&](core::Header& h) {
    h.Set("Range", fmt::format("bytes={}-{}", pos, last - 1));
    if (!if_range.empty()) h.Set("If-Range", if_range);
  });
  if (!sent) {
    if (core::Error taken = TakeOverCause(req_ctx)) return {0, taken};
    return {0,
            requester_.TransportErr(ctx_, sent.error(), src.get(), "connect", wd.Fired(), false)};
  }
  resp = std::move(*sent);
  const auto [our_etag, our_last_mod] = src->Validators();
  const std::string their_etag = resp->header.Get("ETag");
  const std::string their_last_mod = resp->header.Get("Last-Modified");
  const bool is_ref = src == ref_;
  const std::string their_type = resp->header.Get("Content-Type");
  auto status_err = [&] { return core::Error(requester_.StatusError(*resp, *src, "read")); };
  auto end_early = [&] {
    resp->body->Close();
    wd.Pause();
    if (release) release();
  };

  switch (resp->status) {
    case 206: {
      auto cr = ParseContentRange(resp->header.Get("Content-Range"));
      if (cr && cr->total >= 0 && cr->total != size_) {
        return {0, SourceChangedError(*src, fmt::format("size {} -> {}", size_, cr->total),
                                      their_type)};
      }
      if (cr && cr->first == pos && cr->last >= cr->first) {
        std::string why = ValidatorChange(our_etag, our_last_mod, their_etag, their_last_mod);
        if (!why.empty()) return {0, SourceChangedError(*src, why, their_type)};
        {
          std::lock_guard lock(src->mu);
          src->rearmed = true;
        }
        auto [n, err] = Stream(req_ctx, wd, *resp->body, seg, *src, pos, cr->last - cr->first + 1);
        if (core::Error taken = TakeOverCause(req_ctx); err && taken) err = taken;
        return {n, err};
      }
      if (is_ref) return {0, ErrNoRanges};
      return {0, NotResumableError(*src, "mirror sent an incoherent Content-Range")};
    }
    case 200: {
      std::string why = ValidatorChange(our_etag, our_last_mod, their_etag, their_last_mod);
      if (!why.empty()) return {0, SourceChangedError(*src, why, their_type)};
      const int64_t length = resp->content_length;
      if (length >= 0 && length != size_) {
        return {0,
                SourceChangedError(*src, fmt::format("size {} -> {}", size_, length), their_type)};
      }
      if (if_range.empty()) {
        if (is_ref) return {0, ErrNoRanges};
        return {0, NotResumableError(*src, "mirror ignored the byte range")};
      }
      // A 200 to If-Range means either a new version or a server that ignores If-Range; the
      // answer's own validators cannot tell them apart when it carries none, so ask again.
      end_early();
      if (auto same = Recheck(*src); !same) return {0, same.error()};
      bool off = false;
      if (src->no_if_range.compare_exchange_strong(off, true)) {
        requester_.Logf(core::Level::kInfo, "server refuses If-Range, using plain ranges",
                        {{"host", src->label}});
      }
      return {0, ErrRetryNow};
    }
    case 401:
      if (requester_.auth().Challenge(ctx_, *src, *resp)) return {0, ErrRetryNow};
      return {0, status_err()};
    case 403:
    case 410: {
      end_early();
      auto resolved = Reresolve(*src, gen);
      if (resolved) return {0, ErrRetryNow};
      if (core::Is(resolved.error(), ErrRemoteChanged) || parent_.IsDone()) {
        return {0, resolved.error()};
      }
      return {0, status_err()};
    }
    case 416: {
      end_early();
      if (auto same = Recheck(*src); !same) return {0, same.error()};
      auto te = requester_.StatusError(*resp, *src, "read");
      te->retryable = true;
      return {0, core::Error(te)};
    }
    default:
      return {0, status_err()};
  }
}

Delivered SegRun::Stream(const core::Context& req_ctx, core::StallTimer& wd, core::HTTPBody& body,
                         segfile::Segment* seg, Source& src, int64_t offset, int64_t expected) {
  const int src_now = src.streaming.fetch_add(1) + 1;
  const int run_now = streaming_.fetch_add(1) + 1;
  if (job_.report) job_.report->Connections(run_now);
  downloader_.hosts()->ObserveConcurrency(src.label, src_now);
  seg->SetSource(src.label);

  RateBuffer sizing(static_cast<size_t>(std::clamp(cfg_.buf_size, kMinBufSize, kMaxBufSize)));
  std::vector<char> buf = downloader_.GetBuf(sizing.Size());
  bool writer_started = false;
  std::vector<char> spare;  // the buffer with the writer, once there is one
  PartWriter::Ticket ticket;
  OnExit leave([&] {
    (void)ticket.Wait();  // the writer may still read a buffer
    src.streaming.fetch_sub(1);
    const int left = streaming_.fetch_sub(1) - 1;
    if (job_.report) job_.report->Connections(left);
    downloader_.PutBuf(std::move(buf));
    if (!spare.empty()) downloader_.PutBuf(std::move(spare));
  });
  // Every way out waits for the buffer in flight: its segment's bytes are then committed, or its
  // write failed, which ends the stream with that error whatever else happened.
  auto settle = [&](int64_t n, core::Error err) -> Delivered {
    if (auto wrote = ticket.Wait(); !wrote) {
      seg->Rollback();
      return {n, wrote.error()};
    }
    return {n, std::move(err)};
  };
  const bool mirror = &src != ref_.get();

  size_t filled = 0;
  int64_t total = 0;
  int64_t window_bytes = 0;
  auto window_start = steady_clock::now();
  auto window_len = std::chrono::duration_cast<steady_clock::duration>(kFirstSpeedWindow);
  auto last_flush = window_start;
  const auto stream_start = window_start;
  bool sized_early = false;

  for (;;) {
    const size_t want = std::min(buf.size() - filled, kReadPiece);
    auto got = body.Read(std::span<char>(buf.data() + filled, want));
    const size_t n = got ? *got : 0;
    if (n > 0) {
      wd.Kick();
      received_.fetch_add(static_cast<int64_t>(n));
      wd.Pause();
      const auto wait_start = steady_clock::now();
      auto waited = limiter_->WaitN(req_ctx, static_cast<int64_t>(n));
      total += static_cast<int64_t>(n);
      if (!waited) {
        return settle(total,
                      requester_.TransportErr(ctx_, waited.error(), &src, "read", wd.Fired(), false));
      }
      limiter_wait_ns_.fetch_add(
          std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - wait_start)
              .count());
      wd.Kick();
      filled += n;
      window_bytes += static_cast<int64_t>(n);
    }

    const auto now = steady_clock::now();
    if (!sized_early && now - stream_start >= kFirstSizing) {
      sizing.ObserveEarly(static_cast<double>(total) /
                          std::chrono::duration<double>(now - stream_start).count());
      sized_early = true;
    }
    if (!writer_started && sizing.Fast()) {
      writer_->Start();
      writer_started = true;
    }
    if (now - window_start >= window_len) {
      const double secs = std::chrono::duration<double>(now - window_start).count();
      const double rate = static_cast<double>(window_bytes) / secs;
      seg->SetSpeed(static_cast<int64_t>(rate));
      src.ObserveSpeed(rate);
      sizing.Observe(rate);
      window_bytes = 0;
      window_start = now;
      window_len = kSpeedWindow;
    }

    // A connection cut inside the announced length ends the body too, only early.
    const bool cut = !got && (core::Is(got.error(), core::ErrUnexpectedEOF) ||
                              core::Is(got.error(), core::ErrEOF));
    const bool ended = !got || n == 0;
    if (filled > 0 &&
        (filled == buf.size() || ended || offset + static_cast<int64_t>(filled) >= seg->End() ||
         now - last_flush >= kFlushEvery)) {
      const int64_t before = offset;
      auto stop = Flush(seg, std::string_view(buf.data(), filled), offset, ticket);
      if (!stop) return settle(total, stop.error());
      if (mirror) {
        mirror_bytes_.fetch_add(
            std::max<int64_t>(0, std::min(seg->End(), before + static_cast<int64_t>(filled)) - before));
      }
      if (*stop) return settle(total, {});
      // Reading goes on into the other buffer while the writer has this one; a buffer written
      // already (by this connection itself) is read into again.
      if (ticket.InFlight()) {
        if (spare.empty()) spare = downloader_.GetBuf(sizing.Size());
        std::swap(buf, spare);
      }
      if (buf.size() != sizing.Size()) {
        downloader_.PutBuf(std::move(buf));
        buf = downloader_.GetBuf(sizing.Size());
      }
      offset += static_cast<int64_t>(filled);
      filled = 0;
      last_flush = now;
      CheckpointIfDue();
    }

    if ((got && n == 0) || cut) {
      if (total < expected) {
        auto te =
            core::NewError(core::ErrorKind::kNetwork, "read",
                           fmt::format("connection closed after {} of {} bytes", total, expected),
                           cut ? got.error() : core::ErrUnexpectedEOF);
        te->host = src.acquire_host;
        te->retryable = true;
        return settle(total, core::Error(te));
      }
      return settle(total, {});
    }
    if (!got) {
      return settle(total,
                    requester_.TransportErr(ctx_, got.error(), &src, "read", wd.Fired(), false));
    }
  }
}

core::Result<bool> SegRun::Flush(segfile::Segment* seg, std::string_view data, int64_t offset,
                                 PartWriter::Ticket& ticket) {
  // A failed write rolls the claims back: nothing more is claimed before the last one is in.
  if (auto wrote = ticket.Wait(); !wrote) {
    seg->Rollback();
    return core::Fail(wrote.error());
  }
  const auto length = static_cast<int64_t>(data.size());
  const segfile::Segment::Claimed claim = seg->Claim(length);
  const int64_t k = claim.length;
  if (k > 0) {
    if (claim.offset != offset) {
      seg->Rollback();
      return core::Fail(
          core::NewError(core::ErrorKind::kInternal, "write",
                         fmt::format("segment frontier {} does not match stream offset {}",
                                     claim.offset, offset)));
    }
    const std::string_view bytes = data.substr(0, static_cast<size_t>(k));
    writer_->Submit(ticket, seg, claim.offset, bytes);
  }
  // A split moved the end into this buffer: the bytes past it belong to another segment.
  if (k < length) return true;
  return claim.offset + k >= seg->End();
}

core::Result<void> SegRun::Reresolve(Source& src, int gen) {
  std::lock_guard resolving(src.resolve_mu);
  {
    std::lock_guard lock(src.mu);
    if (gen != src.gen) return {};
    if (!src.rearmed || IsOwnURL(src, src.final_url)) {
      return core::Fail(core::Error::New("re-resolution not applicable"));
    }
    src.rearmed = false;
  }
  auto probe = RunProbe(ctx_, requester_, src, false);
  if (!probe) return core::Fail(probe.error());
  if (probe->size != size_) {
    return core::Fail(
        SourceChangedError(src, "size changed after re-resolution", probe->content_type));
  }
  const auto [our_etag, our_last_mod] = src.Validators();
  std::string why = ValidatorChange(our_etag, our_last_mod, probe->etag, probe->last_modified);
  if (!why.empty()) {
    return core::Fail(SourceChangedError(src, why + " after re-resolution", probe->content_type));
  }
  {
    std::lock_guard lock(src.mu);
    src.SetFinalLocked(probe->final_url);
    src.gen += 1;
  }
  requester_.Logf(core::Level::kInfo, "re-resolved expired URL",
                  {{"url", security::RedactURLStrict(src.orig.String())},
                   {"final", security::RedactURLStrict(probe->final_url)}});
  return {};
}

core::Result<void> SegRun::Recheck(Source& src) {
  std::lock_guard resolving(src.resolve_mu);
  auto probe = RunProbe(ctx_, requester_, src, false);
  if (!probe) {
    if (core::Error done = parent_.Err()) return core::Fail(std::move(done));
    return core::Fail(probe.error());
  }
  if (probe->size != size_) {
    return core::Fail(SourceChangedError(src, fmt::format("size {} -> {}", size_, probe->size),
                                         probe->content_type));
  }
  const auto [our_etag, our_last_mod] = src.Validators();
  if (!our_etag.empty() && probe->etag != our_etag) {
    return core::Fail(SourceChangedError(src, "ETag differs", probe->content_type));
  }
  std::string why = ValidatorChange(our_etag, our_last_mod, probe->etag, probe->last_modified);
  if (!why.empty()) return core::Fail(SourceChangedError(src, why, probe->content_type));
  return {};
}

}  // namespace dovrik::httpdl
