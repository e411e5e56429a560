// The event stream GET /api/v1/events: admission, the WebSocket upgrade, the greeting, and the
// three threads of an open stream. The handler thread writes every data message and owns the
// teardown; the reader thread answers client messages; the keepalive thread pings and watches the
// token and the remote session. The two report to the handler only through EventsMailbox.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "api/events_routes.h"
#include "api/events_stream.h"
#include "api/internal/exchange.h"
#include "api/internal/websocket_conn.h"
#include "apiutil/answer.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "core/timer_service.h"

namespace dovrik::api {

namespace {

// Bus events handed to the connection at once, at most.
constexpr size_t kEventsWriteBatch = 64;

// The replies of the reader (at most kMaxPendingReplies waiting, further ones dropped), the end of
// the reader and the keepalive's reason (one value each), and the wake-up of the handler's wait on
// the bus: each wait runs under a context that any new item ends.
class EventsMailbox {
 public:
  struct Taken {
    std::deque<core::Event> replies;
    std::optional<std::string> reason;
    bool reader_ended = false;
  };

  // The context of the handler's next wait: a child of parent, ended at once when something is
  // already waiting.
  core::Context Arm(const core::Context& parent) {
    auto [ctx, cancel] = core::WithCancel(parent);
    bool pending;
    core::CancelFunc previous;
    {
      std::lock_guard lock(mu_);
      previous = std::exchange(wake_, cancel);
      pending = !replies_.empty() || (reason_ && !reason_taken_) || (reader_ended_ && !end_taken_);
    }
    if (previous) previous();
    if (pending) cancel();
    return ctx;
  }
  void OfferReply(core::Event reply) {
    Put([&] {
      if (replies_.size() >= kMaxPendingReplies) return false;
      replies_.push_back(std::move(reply));
      return true;
    });
  }
  void ReaderEnded() {
    Put([&] { return !std::exchange(reader_ended_, true); });
  }
  void Reason(std::string reason) {
    Put([&] {
      if (reason_) return false;
      reason_ = std::move(reason);
      return true;
    });
  }
  Taken Take() {
    std::lock_guard lock(mu_);
    Taken out;
    out.replies.swap(replies_);
    if (reason_ && !reason_taken_) {
      out.reason = reason_;
      reason_taken_ = true;
    }
    if (reader_ended_ && !end_taken_) {
      out.reader_ended = true;
      end_taken_ = true;
    }
    return out;
  }
  void Disarm() {
    core::CancelFunc wake;
    {
      std::lock_guard lock(mu_);
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
  }

 private:
  template <class Fn>
  void Put(Fn&& change) {
    core::CancelFunc wake;
    {
      std::lock_guard lock(mu_);
      if (!change()) return;
      wake = wake_;
    }
    // Outside the lock: ending the context runs the bus queue's wake-up.
    if (wake) wake();
  }

  std::mutex mu_;  // guards everything below
  std::deque<core::Event> replies_;
  std::optional<std::string> reason_;
  bool reason_taken_ = false;
  bool reader_ended_ = false;
  bool end_taken_ = false;
  core::CancelFunc wake_;
};

// The bound of one ping with its answer: 10 seconds of its own, and at most 2 more once parent
// ended. (Data writes carry the same bound on the connection's own timer.)
class EventsWriteLimit {
 public:
  explicit EventsWriteLimit(const core::Context& parent) : state_(std::make_shared<State>()) {
    std::tie(ctx_, cancel_) = core::WithTimeout(core::Context::Background(), kStreamWriteLimit);
    state_->grace = core::SystemClock().Timers().NewTimer([cancel = cancel_] { cancel(); });
    std::weak_ptr<State> weak = state_;
    watch_ = parent.OnDone([weak] {
      if (auto state = weak.lock()) {
        state->grace.ResetAt(std::chrono::steady_clock::now() + kStreamWriteGrace);
      }
    });
  }
  ~EventsWriteLimit() {
    watch_ = {};
    state_->grace.Stop();
    cancel_();
  }
  EventsWriteLimit(const EventsWriteLimit&) = delete;
  EventsWriteLimit& operator=(const EventsWriteLimit&) = delete;

  const core::Context& ctx() const { return ctx_; }

 private:
  // Shared with the watcher, which may still run while the limit goes.
  struct State {
    core::TimerService::Timer grace;
  };
  std::shared_ptr<State> state_;
  core::Context ctx_ = core::Context::Background();
  core::CancelFunc cancel_;
  core::Context::Registration watch_;
};

// The close handshake on a thread of its own, waited for at most kStreamCloseWait; then the read
// context is cut, which makes the handshake give up.
void CloseEventStreamWithin(WebSocketConn& conn, int code, std::string_view reason,
                            const core::Context& read_ctx, const core::CancelFunc& cancel_reads) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::jthread handshake([&] {
    (void)conn.Close(read_ctx, code, reason);
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, kStreamCloseWait, [&] { return done; })) {
    lock.unlock();
    cancel_reads();
  }
}

struct HelloData {
  std::string version;
  int64_t api_version = kStreamAPIVersion;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("apiVersion", api_version);
  }
};

}  // namespace

void EventRoutes::Register(RouteList& routes) {
  routes.Handle("GET", "/events", Bind(this, &EventRoutes::HandleEvents), /*local=*/false,
                /*is_public=*/false, /*stream=*/true);
}

void EventRoutes::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void EventRoutes::WaitIdle() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return active_.load() == 0; });
}

bool EventRoutes::AcquireStream(bool remote) {
  std::lock_guard lock(mu_);
  if (closed_ || active_.load() >= kMaxEventStreams ||
      (remote && remote_ >= kMaxRemoteEventStreams)) {
    return false;
  }
  active_.fetch_add(1);
  if (remote) ++remote_;
  return true;
}

void EventRoutes::ReleaseStream(bool remote) {
  std::lock_guard lock(mu_);
  if (remote) --remote_;
  active_.fetch_sub(1);
  ended_.notify_all();
}

core::Context EventRoutes::StreamContext(const ServerRequest& request) const {
  // A remote listener's streams end when it stops; the loopback listener's with the server.
  return request.ListenerStreams().value_or(deps_.streams);
}

void EventRoutes::HandleEvents(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto* request = dynamic_cast<ServerRequest*>(&r);
  if (request == nullptr) {
    return deps_.errors.Fail(
        r, w, core::Error::New("api: the event stream needs a network connection"));
  }
  const apiutil::Access& access = apiutil::AccessFrom(r);
  if (!AcquireStream(access.remote)) {
    w.SetHeader("Retry-After", "5");
    return apiutil::WriteJSON(w, 503,
                              apiutil::ErrorBody{"unavailable", "too many event streams"});
  }
  // Every exit gives the slot back. The server's shutdown waits for the stream through the
  // listener, which waits for the connection's thread: this one.
  struct Slot {
    EventRoutes* routes;
    bool remote;
    ~Slot() { routes->ReleaseStream(remote); }
  } slot{this, access.remote};

  core::Context streams = StreamContext(*request);
  std::string_view origin = request->Header("Origin");
  if (!WSOriginAllowed(origin, request->Header("Host"))) {
    std::string refusal =
        fmt::format("request Origin {} is not an authorized origin", core::Quote(origin));
    deps_.log.Debug("api: websocket upgrade failed", {{"error", refusal}});
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(403);
    (void)w.Write(refusal + "\n");
    return;
  }
  // Subscribed before the handshake answers: a client that adds a task as soon as its stream is
  // open must see that task's events.
  core::Subscription sub = deps_.manager.Status().Events().Subscribe(kStreamEventBuffer);
  auto conn = AcceptWebSocket(*request, {.subprotocols = {std::string(kEventsSubprotocol)},
                                         .read_limit = kMaxStreamMessageBytes});
  if (!conn) {
    sub.cancel();
    deps_.log.Debug("api: websocket upgrade failed", {{"error", conn.error()}});
    // Heard only when the connection could not be taken over.
    return deps_.errors.Fail(
        r, w, core::Annotate(core::ErrFeatureNotAvailable, "event stream on this connection"));
  }
  // The HTTP layer sends nothing more; this only lets the request log tell the upgrade.
  w.WriteHeader(101);
  ServeEventStream(**conn, std::move(sub), streams, access);
}

void EventRoutes::ServeEventStream(WebSocketConn& conn, core::Subscription sub,
                              const core::Context& listener_streams,
                              const apiutil::Access& access) {
  auto [own, cancel_own] = core::WithCancel(listener_streams);
  auto [read_ctx, cancel_reads] = core::WithCancel(core::Context::Background());
  EventStream stream;
  EventsMailbox mailbox;
  auto current = [this] { return deps_.settings.Get(); };
  auto send_all = [&](std::span<const std::string> texts) {
    return conn.WriteTexts(own, texts, kStreamWriteLimit, kStreamWriteGrace).has_value();
  };
  auto send = [&](const core::Event& ev) {
    std::string text = core::DumpJson(core::ToJson(ev));
    return send_all({&text, 1});
  };
  auto bus_text = [&](const core::EventPtr& ev) {
    return core::DumpJson(core::ToJson(*ViewEvent(stream, ev, current)));
  };

  std::jthread reader;
  std::jthread keepalive;
  core::Time now = deps_.clock.Now();
  core::Event hello = StreamMessage("hello", now);
  hello.data = std::make_shared<const core::Json>(core::ToJson(HelloData{.version = deps_.version}));
  bool open = send(hello);
  if (open) {
    auto stats = std::make_shared<core::Event>(StreamMessage(core::kEventStats, now));
    stats->stats = deps_.manager.Status().Stats();
    open = send(*ViewEvent(stream, stats, current));
  }
  if (open) {
    reader = std::jthread([&, read_ctx = read_ctx] {
      while (true) {
        auto message = conn.Read(read_ctx);
        if (!message) break;
        if (!message->text) continue;
        if (auto reply = stream.Handle(message->data, deps_.clock.Now())) {
          mailbox.OfferReply(std::move(*reply));
        }
      }
      mailbox.ReaderEnded();
    });
    keepalive = std::jthread([&, own = own] {
      bool remote = access.remote;
      // A browser's session is not the token: a rotation leaves its streams open.
      core::Context rotations = remote || access.session != "local" ? core::Context::Background()
                                                                    : deps_.token_rotations();
      auto next_tick = std::chrono::steady_clock::now() + ping_period_;
      while (true) {
        core::Context revoked = core::Context::Background();
        if (remote && deps_.sessions) {
          revoked = deps_.sessions->revocations();
          if (!deps_.sessions->alive(access.session)) {
            // A listener that stops ends its sessions after its streams: those close with 1001.
            if (!own.IsDone()) mailbox.Reason(std::string(kReasonSessionGone));
            return;
          }
        }
        auto [wait, wake] = core::WithCancel(own);
        auto on_rotation = rotations.OnDone(wake);
        auto on_revocation = revoked.OnDone(wake);
        bool woken = wait.WaitUntil(next_tick);
        wake();
        if (own.IsDone()) return;
        if (rotations.IsDone()) {
          mailbox.Reason(std::string(kReasonTokenRotated));
          return;
        }
        if (woken) continue;  // a revocation: this stream's session is checked again
        next_tick = std::chrono::steady_clock::now() + ping_period_;
        EventsWriteLimit limit(own);
        if (!conn.Ping(limit.ctx())) {
          if (!own.IsDone()) mailbox.Reason("");
          return;
        }
      }
    });

    bool streaming = true;
    std::vector<std::string> batch;
    while (streaming) {
      core::Context wait = mailbox.Arm(own);
      while (!wait.IsDone()) {
        auto ev = sub.events->Receive(wait);
        if (!ev) break;
        batch.clear();
        batch.push_back(bus_text(*ev));
        // What is queued already goes out in the same hand-over: a stream that fell behind
        // catches up in batches instead of one thread switch per event.
        while (batch.size() < kEventsWriteBatch) {
          auto more = sub.events->TryReceive();
          if (!more) break;
          batch.push_back(bus_text(*more));
        }
        if (!send_all(batch)) {
          streaming = false;
          break;
        }
      }
      if (!streaming) break;
      EventsMailbox::Taken taken = mailbox.Take();
      batch.clear();
      for (const core::Event& reply : taken.replies) {
        batch.push_back(core::DumpJson(core::ToJson(reply)));
      }
      if (!send_all(batch)) break;
      if (taken.reason) {
        if (!taken.reason->empty()) {
          CloseEventStreamWithin(conn, kClosePolicy, *taken.reason, read_ctx, cancel_reads);
        }
        break;
      }
      if (taken.reader_ended) break;
      if (sub.events->IsClosed() && sub.events->Size() == 0) {
        CloseEventStreamWithin(conn, kCloseTryAgainLater, kReasonOverflow, read_ctx,
                               cancel_reads);
        break;
      }
      if (own.IsDone()) {
        CloseEventStreamWithin(conn, kCloseGoingAway, kReasonShutdown, read_ctx, cancel_reads);
        break;
      }
    }
    mailbox.Disarm();
  }

  sub.cancel();
  cancel_own();
  conn.CloseNow();
  cancel_reads();
  if (reader.joinable()) reader.join();
  if (keepalive.joinable()) keepalive.join();
}

}  // namespace dovrik::api
