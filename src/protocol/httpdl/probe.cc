/*
 * Learns what a source serves by sending a HEAD, then a GET for the first byte, and merging both
 * answers into one ProbeInfo. RunProbe drives this, while ProbeGet repeats ProbeGetOnce until it
 * succeeds or a retry rule stops it. Each request first takes a host slot, and the HEAD's slot is
 * given back before the GET asks for its own. Both kinds of request report their answers to the
 * same authentication state of the source. A kept answer hands its open request and slot over to
 * ProbeInfo::cancel; on its other paths ProbeGetOnce ends both itself.
 */
#include "protocol/httpdl/probe.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "integrity/digest_headers.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/names.h"
#include "protocol/httpdl/retry.h"
#include "security/redact.h"

namespace dovrik::httpdl {

namespace {

// Most bytes of a 206 answer read away so its connection can serve the transfer.
constexpr int64_t kDrainLimit = 65536;

bool Is2xx(int status) { return status >= 200 && status < 300; }

// Flattens the header into name and value pairs. A header sent twice gives two lines, so no value
// is lost before the digests are parsed.
integrity::HeaderLines Lines(const core::Header& h) {
  integrity::HeaderLines lines;
  for (const auto& [name, values] : h) {
    for (const auto& v : values) lines.emplace_back(name, v);
  }
  return lines;
}

void TakeHeaders(ProbeInfo& info, const core::Header& h) {
  info.etag = h.Get("ETag");
  info.last_modified = h.Get("Last-Modified");
  info.content_type = h.Get("Content-Type");
  info.disposition = h.Get("Content-Disposition");
  info.server = h.Get("Server");
  info.accept_ranges = h.Get("Accept-Ranges");
}

// A value already taken from the GET stays; the HEAD only fills gaps.
void FillEmpty(std::string& field, const core::Header& h, std::string_view name) {
  if (field.empty()) field = h.Get(name);
}

// Reads away at most kDrainLimit bytes; a timer of timeout ends the request with ErrHeaderTimeout
// so a server that trickles cannot hold the probe.
void Drain(core::HTTPBody& body, const core::CancelCauseFunc& cancel, core::Duration timeout) {
  // 0 running, 1 fired, 2 stopped: only a timer that fires before the reading ends cancels.
  auto state = std::make_shared<std::atomic<int>>(0);
  core::CancelFunc stop_timer;
  std::optional<core::Context> timer_ctx;  // the deadline timer holds it only weakly
  core::Context::Registration reg;
  if (timeout > core::Duration{0}) {
    auto [made, timer_cancel] = core::WithTimeout(core::Context::Background(), timeout);
    timer_ctx = made;
    stop_timer = timer_cancel;
    // The callback owns a share of state and a copy of cancel, so one that runs late touches
    // nothing on Drain's stack.
    reg = timer_ctx->OnDone([state, cancel] {
      int running = 0;
      if (state->compare_exchange_strong(running, 1)) cancel(ErrHeaderTimeout);
    });
  }
  // On the heap: on the stack, inlined into the probe, it would lie under the transport's deepest
  // calls, and every task thread would keep it touched.
  constexpr size_t kChunk = 16384;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  int64_t left = kDrainLimit;
  while (left > 0) {
    // Never asks for more than what is left, so a longer body stops exactly at the limit: four
    // full reads of 16384 bytes make 65536.
    auto n = body.Read(std::span<char>(buf.get(), std::min<size_t>(kChunk, left)));
    // A read error and the end of the body both just end the loop. The headers are already in
    // hand, so the probe does not fail here.
    if (!n || *n == 0) break;
    left -= static_cast<int64_t>(*n);
  }
  int running = 0;
  // Must come before stop_timer: ending the timer's context may run the callback as well, and with
  // 2 stored its exchange from 0 fails, so the request is not cancelled for a timeout that never
  // happened.
  state->compare_exchange_strong(running, 2);
  if (stop_timer) stop_timer();
  reg = core::Context::Registration();
}

// A HEAD answer that counts: its headers and length (the body is closed already).
struct HeadAnswer {
  core::Header header;
  int64_t length = -1;
};

}  // namespace

core::Result<ProbeInfo> RunProbe(const core::Context& ctx, Requester& r, Source& src,
                                 bool keep_body) {
  const std::string url = src.orig.String();
  const core::Duration timeout = r.downloader().options().probe_timeout;

  // Stays empty when the HEAD failed or its status was not 2xx; the merge below is then skipped
  // and head_length stays -1.
  std::optional<HeadAnswer> head;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto release = r.env().http->Acquire(ctx, src.acquire_host);
    // Unlike a failed HEAD, a refused slot ends the whole probe.
    if (!release) return core::Fail(AcquireErr(ctx, release.error(), src));
    auto sent = r.Send(ctx, src, "HEAD", url, nullptr, timeout);
    (*release)();
    if (!sent) {
      if (core::Error done = ctx.Err()) return core::Fail(done);
      break;  // a server that cannot answer HEAD may still serve the GET
    }
    // A HEAD answer has no body: reading its end lets the connection serve the GET.
    char none[1];
    (void)sent->resp.body->Read(none);
    sent->resp.body->Close();
    sent->cancel();
    const core::HTTPResponse& resp = sent->resp;
    // Only the first answer may cause a repeat, either a 401 whose challenge was accepted or
    // another status for which Unchallenged returns true. The second answer is final, whatever its
    // status.
    if (attempt == 0) {
      bool again = resp.status == 401 ? r.auth().Challenge(ctx, src, resp)
                                      : r.auth().Unchallenged(src, resp);
      if (again) continue;
    }
    if (Is2xx(resp.status)) head = HeadAnswer{resp.header, resp.content_length};
    break;
  }

  auto got = ProbeGet(ctx, r, src, url, keep_body, timeout);
  if (!got) return core::Fail(got.error());
  ProbeInfo info = std::move(*got);

  info.head_length = -1;
  if (head) {
    info.head_length = head->length;
    if (info.size < 0 && !info.segmentable && head->length > 0 && !info.resp) {
      info.size = head->length;
    }
    FillEmpty(info.etag, head->header, "ETag");
    FillEmpty(info.last_modified, head->header, "Last-Modified");
    FillEmpty(info.content_type, head->header, "Content-Type");
    FillEmpty(info.disposition, head->header, "Content-Disposition");
    FillEmpty(info.server, head->header, "Server");
    FillEmpty(info.accept_ranges, head->header, "Accept-Ranges");
    for (auto& c : integrity::ParseDigestHeaders(Lines(head->header), false)) {
      // For an algorithm both answers announce, the GET's digest stays. The list is searched again
      // for each digest, which also keeps out a repeat within the HEAD's own.
      bool present = std::any_of(info.checksums.begin(), info.checksums.end(),
                                 [&](const core::Checksum& have) { return have.algo == c.algo; });
      if (!present) info.checksums.push_back(std::move(c));
    }
  }

  info.requested = url;
  // A final URL that does not parse is passed on as null, leaving the original URL as the other
  // source for a name.
  auto final_parsed = core::ParseURL(info.final_url);
  GuessedName guessed = GuessName(info.disposition, final_parsed ? &*final_parsed : nullptr,
                                  &src.orig, info.content_type);
  info.name = std::move(guessed.name);
  info.name_from_cd = guessed.from_disposition;

  // URLs are logged redacted, and the validators only as present or not.
  r.Logf(core::Level::kDebug, "probe",
         {{"url", security::RedactURLStrict(url)},
          {"final", security::RedactURLStrict(info.final_url)},
          {"size", std::to_string(info.size)},
          {"segmentable", info.segmentable ? "true" : "false"},
          {"etag", info.etag.empty() ? "false" : "true"},
          {"lastModified", info.last_modified.empty() ? "false" : "true"}});
  return info;
}

core::Result<ProbeInfo> ProbeGet(const core::Context& ctx, Requester& r, Source& src,
                                 const std::string& url, bool keep_body,
                                 core::Duration header_timeout) {
  const RunConfig& cfg = r.cfg();
  const int limit = std::min(cfg.max_retries, r.downloader().options().probe_retries);
  int auth_count = 0;
  // n counts only the retries NextRetry granted. auth_count lives outside the loop so that its cap
  // covers all attempts together.
  for (int n = 0;;) {
    bool free_retry = false;
    auto got = ProbeGetOnce(ctx, r, src, url, keep_body, header_timeout, auth_count, free_retry);
    if (got) return got;
    // Checked before the answer's own error, so a cancelled probe reports the cancellation and
    // starts no further attempt.
    if (core::Error done = ctx.Err()) return core::Fail(done);
    // Repeats at once, without a delay and with n unchanged.
    if (free_retry) continue;
    auto te = core::AsTaskError(got.error());
    const RetryStep step = NextRetry(te.get(), n, limit, cfg.max_delay);
    if (step.verdict != RetryVerdict::kRetry) return got;
    const core::Duration delay = RetryDelay(step, cfg.base_delay, cfg.max_delay);
    r.NoteRetry(*te, delay, step.attempt, src.label);
    if (!SleepCtx(ctx, delay)) {
      return core::Fail(ctx.Err());
    }
    n = step.attempt;
  }
}

core::Result<ProbeInfo> ProbeGetOnce(const core::Context& ctx, Requester& r, Source& src,
                                     const std::string& url, bool keep_body,
                                     core::Duration header_timeout, int& auth_count,
                                     bool& free_retry) {
  free_retry = false;
  auto acquired = r.env().http->Acquire(ctx, src.acquire_host);
  if (!acquired) return core::Fail(AcquireErr(ctx, acquired.error(), src));
  core::ReleaseFunc release = std::move(*acquired);

  // A context of our own so a kept answer can be ended with a cause.
  auto [get_ctx, cancel_cause] = core::WithCancelCause(ctx);
  auto sent = r.Send(get_ctx, src, "GET", url,
                     [](core::Header& h) { h.Set("Range", "bytes=0-0"); }, header_timeout);
  // The guard below does not exist yet, so this path has to return the slot and end the context by
  // hand.
  if (!sent) {
    release();
    cancel_cause(core::Error());
    return core::Fail(sent.error());
  }
  core::HTTPResponse& resp = sent->resp;
  bool kept = false;
  // Runs on every return below, after the returned value is built, so StatusError still sees an
  // open body.
  struct Ender {
    std::function<void()> fn;
    ~Ender() { fn(); }
  } end_unless_kept{[&] {
    if (kept) return;
    resp.body->Close();
    sent->cancel();
    cancel_cause(core::Error());
    release();
  }};

  ProbeInfo info;
  info.final_url = resp.request.url.String();
  info.size = -1;
  TakeHeaders(info, resp.header);

  const int status = resp.status;
  if (status == 206) {
    info.checksums = integrity::ParseDigestHeaders(Lines(resp.header), true);
    auto cr = ParseContentRange(resp.header.Get("Content-Range"));
    // "bytes 0-0/1000" proves that ranges work and gives size 1000. An unknown total or a range
    // starting elsewhere, such as "bytes 5-5/1000", leaves the source not segmentable.
    if (cr && cr->first == 0 && cr->total > 0 && cr->last < cr->total) {
      info.segmentable = true;
      info.size = cr->total;
    } else if (cr && cr->total > 0 && cr->first < 0) {
      info.size = cr->total;
    }
    // The span decides whether reading on is worthwhile: "bytes 0-0/1000" gives 1 and is drained,
    // while "bytes 0-99999/100000" gives 100000, above the limit, and is closed unread. Without a
    // usable Content-Range one byte is assumed; Drain's own limit still holds.
    int64_t span = cr ? cr->last - cr->first + 1 : 1;
    if (span <= kDrainLimit) Drain(*resp.body, cancel_cause, header_timeout);
    return info;
  }
  if (status == 401) {
    // Challenge runs before the count is checked. After three accepted challenges a further 401
    // gets no free retry, and its error goes through the counted retry rules.
    if (r.auth().Challenge(ctx, src, resp) && auth_count < 3) {
      ++auth_count;
      free_retry = true;
    }
    return core::Fail(core::Error(r.StatusError(resp, src, "probe")));
  }
  if (status == 416) {
    auto cr = ParseContentRange(resp.header.Get("Content-Range"));
    if (cr && cr->total == 0) {
      info.size = 0;
      return info;
    }
    if (cr) info.size = cr->total;
    r.WarnOnceKey("probe-416", "server refused the probe range, falling back to a plain GET",
                  {{"host", src.acquire_host}});
    return info;
  }
  // Asked before the status is judged, so even a 2xx answer is dropped and requested again when
  // this returns true.
  if (r.auth().Unchallenged(src, resp)) {
    free_retry = true;
    return core::Fail(core::Error(r.StatusError(resp, src, "probe")));
  }
  if (!Is2xx(status)) return core::Fail(core::Error(r.StatusError(resp, src, "probe")));

  info.checksums = integrity::ParseDigestHeaders(Lines(resp.header), false);
  info.size = resp.content_length;
  if (keep_body) {
    // From here the guard does nothing; it must be disarmed before resp is moved away, because it
    // would close resp.body.
    kept = true;
    // Shared by all copies of the function, so the slot is returned once even if several threads
    // call it.
    auto once = std::make_shared<std::atomic<bool>>(false);
    core::CancelFunc end_request = sent->cancel;
    // The lambda holds get_ctx: a context nobody holds is unlinked from its parent, and the
    // caller's cancellation would no longer reach the kept request.
    info.cancel = [once, cancel_cause, end_request, release, get_ctx](core::Error cause) {
      if (once->exchange(true)) return;
      // The cause goes in ahead of end_request, which carries none.
      cancel_cause(cause);
      end_request();
      release();
    };
    info.resp = std::move(resp);
  }
  return info;
}

}  // namespace dovrik::httpdl
