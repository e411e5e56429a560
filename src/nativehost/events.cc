// Event forwarding: after "subscribe", the daemon's event stream is pumped to the browser, thinned
// (progress at most once per second per task, statistics once per second, large lists dropped),
// and reopened with a growing delay whenever it ends.
#include <algorithm>
#include <limits>

#include "client/daemon_start.h"
#include "core/json.h"
#include "nativehost/client_errors.h"
#include "nativehost/internal/host_state.h"
#include "nativehost/payload.h"
#include "security/redact.h"

namespace dovrik::nativehost::internal {

namespace {

using core::Attr;

// Upper bound on the tasks one pump remembers for thinning progress.
constexpr size_t kMaxThrottled = 4096;
// The largest sequence number marks the host as stopped for good; Subscribe and Unsubscribe both
// test for it before changing anything.
constexpr uint64_t kStopped = std::numeric_limits<uint64_t>::max();

}  // namespace

core::Result<ReplyValue> Host::Subscribe(const core::Context& ctx, std::string_view payload,
                                         uint64_t seq) {
  if (auto obj = PayloadObject(payload); !obj) return core::Fail(obj.error());
  // Derived from the run's context, not the request's, because the stream must outlive the request
  // that opened it.
  auto [sub_ctx, sub_cancel] = core::WithCancel(run_ctx_);
  ClientPtr used;
  std::unique_ptr<client::EventStream> stream;
  // The stream is opened before sub_mu_ is taken, so a slow connection does not block Unsubscribe
  // or the writing of events.
  auto done = WithClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
    auto s = opts_.open_events(sub_ctx, *c);
    if (!s) return core::Fail(s.error());
    used = c;
    stream = std::move(*s);
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  if (err) {
    sub_cancel();
    return core::Fail(err);
  }
  std::lock_guard lock(sub_mu_);
  // Requests can finish out of order. If subscribe 3 is still connecting when unsubscribe 4 is
  // applied, 3 is below 4, so its new stream is dropped and the request still succeeds.
  if (seq < sub_applied_ || sub_applied_ == kStopped) {
    sub_cancel();
    return ReplyValue{};
  }
  sub_applied_ = seq;
  if (sub_cancel_) sub_cancel_();
  sub_cancel_ = sub_cancel;
  // A lambda that captures a unique_ptr cannot be copied; the shared_ptr around it keeps both
  // lambdas below copyable.
  auto shared = std::make_shared<std::unique_ptr<client::EventStream>>(std::move(stream));
  log_.Info("event subscription started");
  // The browser reads the subscription's answer before its first event.
  ReplyValue answer;
  answer.after_reply = [this, sub_ctx = sub_ctx, used, shared] {
    Go([this, sub_ctx, used, shared] { Pump(sub_ctx, used, std::move(*shared)); });
  };
  return answer;
}

void Host::Unsubscribe(uint64_t seq) {
  std::lock_guard lock(sub_mu_);
  if (sub_applied_ == kStopped || seq < sub_applied_) return;
  // Recorded even when no subscription is running, so that an older subscribe still connecting is
  // turned away when it gets here.
  sub_applied_ = seq;
  if (!sub_cancel_) return;
  sub_cancel_();
  sub_cancel_ = nullptr;
  log_.Info("event subscription stopped");
}

void Host::StopSubscription() {
  std::lock_guard lock(sub_mu_);
  sub_applied_ = kStopped;
  if (sub_cancel_) sub_cancel_();
  sub_cancel_ = nullptr;
}

// Runs one subscription until its context ends or the daemon refuses an unchanged token. The outer
// loop reads a stream to its end, the inner one reopens it. The throttle times live here, so they
// survive a reconnection but not a new subscription.
void Host::Pump(core::Context ctx, ClientPtr cli, std::unique_ptr<client::EventStream> stream) {
  const core::Clock& clock = *opts_.clock;
  std::map<std::string, std::chrono::steady_clock::time_point> seen;
  std::optional<std::chrono::steady_clock::time_point> last_stats;
  core::Duration delay = opts_.reconnect_min;
  for (;;) {
    bool delivered = false;
    while (auto ev = stream->Events().Receive(ctx)) {
      delivered = true;
      if (ev->type == "stats") {
        const auto now = clock.Steady();
        // The time is moved only by statistics that pass. With a one-second interval, an event 999
        // ms after the last forwarded one is dropped and one at 1000 ms passes.
        if (last_stats && now - *last_stats < opts_.progress_every) continue;
        last_stats = now;
      }
      Forward(ctx, std::move(*ev), seen);
    }
    stream.reset();
    if (ctx.IsDone()) return;
    // Opening alone does not reset the delay: a daemon that accepts and closes at once without
    // sending an event still meets growing waits.
    if (delivered) delay = opts_.reconnect_min;
    for (;;) {
      log_.Info("event stream ended, reconnecting", {Attr("in", delay)});
      if (!clock.Sleep(ctx, delay)) return;
      auto opened = opts_.open_events(ctx, *cli);
      // Doubled after each attempt, successful or not. From 500 ms with a 30 s limit the waits run
      // 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000.
      delay = std::min(delay * 2, opts_.reconnect_max);
      if (opened) {
        stream = std::move(*opened);
        break;
      }
      if (ctx.IsDone()) return;
      const core::Error& err = opened.error();
      if (core::Is(err, core::ErrUnauthorized)) {
        auto fresh = opts_.discover(ctx);
        // With the same token another attempt would be refused again, so the subscription ends. A
        // changed token leads to a retry, which first sleeps for the doubled delay.
        if (!fresh || !*fresh || (*fresh)->Token() == cli->Token()) {
          log_.Warn("event stream refused by the daemon: subscription ended");
          return;
        }
        log_.Info("API token changed, reconnecting the event stream with the new one");
        DropClient(cli);
        cli = *fresh;
        continue;
      }
      log_.Info("event stream reconnect failed",
                {Attr("error", security::RedactString(err.Message()))});
      if (IsDaemonUnreachable(err) && opts_.paths && !opts_.paths->data.empty()) {
        // It may have restarted on another port.
        if (auto fresh = opts_.discover(ctx); fresh && *fresh) cli = *fresh;
      }
    }
  }
}

// Reduces an event to what the browser gets and writes it. Types not named here are dropped, and
// seen belongs to the calling pump, so it needs no lock.
void Host::Forward(const core::Context& ctx, core::Event ev,
                   std::map<std::string, std::chrono::steady_clock::time_point>& seen) {
  if (ctx.IsDone()) return;
  const std::string& type = ev.type;
  if (type == "hello") {
    core::Event greeting;
    greeting.seq = 0;
    greeting.type = "settings.updated";
    greeting.time = ev.time;
    ev = std::move(greeting);
  } else if (type == "stats") {
    if (!ev.stats) return;
    ev.stats->history.clear();
    ev.task.reset();
    ev.progress.reset();
  } else if (type == "task.added" || type == "task.updated" || type == "task.failed" ||
             type == "task.removed" || type == "task.completed") {
    if ((type == "task.added" || type == "task.updated") && !ev.task) return;
    const std::string id = !ev.task_id.empty() ? ev.task_id : ev.task ? ev.task->id : "";
    // A task that failed, completed or was removed loses its throttle entry, so progress after a
    // restart passes at once.
    if (type != "task.added" && type != "task.updated") seen.erase(id);
    if (ev.task) ev.task->segments.clear();
    ev.progress.reset();
  } else if (type == "task.progress") {
    if (!ev.progress) return;
    const std::string id = !ev.task_id.empty() ? ev.task_id : ev.progress->task_id;
    const auto now = opts_.clock->Steady();
    if (auto it = seen.find(id); it != seen.end() && now - it->second < opts_.progress_every) {
      return;
    }
    if (seen.size() >= kMaxThrottled) {
      // Expired entries go first, since they no longer hold anything back. If all 4096 are still
      // fresh the map is emptied, which lets some tasks report early but keeps memory bounded.
      std::erase_if(seen, [&](const auto& e) { return now - e.second >= opts_.progress_every; });
      if (seen.size() >= kMaxThrottled) seen.clear();
    }
    seen[id] = now;
    ev.progress->segments.clear();
    if (ev.progress->torrent) ev.progress->torrent->files.clear();
    ev.task.reset();
  } else if (type == "settings.updated") {
    ev.data.reset();
  } else {
    return;
  }
  if (ev.type != "stats") ev.stats.reset();

  auto encode = [&] {
    return core::DumpJson(core::Json{{"type", "event"}, {"event", core::ToJson(ev)}});
  };
  std::string text = encode();
  // The lists are given up only when the encoded text is too large; the name and the other fields
  // stay, and the event is encoded again.
  if (static_cast<int64_t>(text.size()) > kMaxOutgoing && ev.task) {
    ev.task->files.clear();
    ev.task->meta.clear();
    ev.task->torrent.reset();
    ev.task->warnings.clear();
    ev.task->mirrors.clear();
    text = encode();
  }
  // The cancel calls are made under the same lock, so checking the context and writing form one
  // step: once Unsubscribe returns, no event of the old subscription can follow. Encoding is done
  // before, to hold the lock briefly.
  std::lock_guard lock(sub_mu_);
  if (ctx.IsDone()) return;
  if (auto w = out_.Write(text); !w) {
    log_.Warn("event not forwarded", {Attr("type", ev.type), Attr("error", w.error().Message())});
  }
}

}  // namespace dovrik::nativehost::internal
