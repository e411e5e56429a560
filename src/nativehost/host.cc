/*
 * Serves one browser connection: RunLoop takes frames from a reader thread, Dispatch checks each
 * and starts a task for those with a handler, Handle runs the handler, and Reply writes the
 * answer. Four Slots counters bound the work: pending_ and budget_ are taken on the loop thread,
 * so a full host stops taking messages, active_ is taken inside the task, and connecting_slot_
 * lets one connection attempt run at a time. Handlers share one cached client under mu_, which
 * WithClient and WithRunningClient drop after connection failures. Tasks hang off run_ctx_, not
 * the caller's context, so they can finish after the input ends.
 */
#include "nativehost/host.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "client/daemon_start.h"
#include "client/errors.h"
#include "client/ui_opener.h"
#include "config/instance.h"
#include "core/channel.h"
#include "core/classify.h"
#include "core/json.h"
#include "core/json_nesting.h"
#include "core/text.h"
#include "nativehost/client_errors.h"
#include "nativehost/internal/host_state.h"
#include "nativehost/payload.h"
#include "nativehost/wire_error.h"
#include "security/redact.h"

namespace dovrik::nativehost {

using core::Attr;

namespace internal {

namespace {

// Counts accepted requests until their tasks end, including those still waiting for an active_
// slot.
constexpr int kMaxPending = 64;
// In bytes, shared by the accepted requests. A single request heavier than this could never be
// granted, so kMaxIncoming has to stay below it.
constexpr int64_t kBudget = 33554432;
constexpr auto kConnFailureReuse = std::chrono::seconds(2);

// Treats zero and negative numbers as unset. The default functions copy what they need out of the
// options, because the options are moved into the host after the lambdas are made.
Options WithDefaults(Options o) {
  using namespace std::chrono_literals;
  if (!o.clock) o.clock = &core::SystemClock();
  if (o.max_concurrent <= 0) o.max_concurrent = 8;
  if (o.start_timeout <= core::Duration::zero()) o.start_timeout = 8s;
  if (o.request_timeout <= core::Duration::zero()) o.request_timeout = 120s;
  if (o.shutdown_timeout <= core::Duration::zero()) o.shutdown_timeout = 30s;
  if (o.progress_every <= core::Duration::zero()) o.progress_every = 1s;
  if (o.reconnect_min <= core::Duration::zero()) o.reconnect_min = 500ms;
  if (o.reconnect_max <= core::Duration::zero()) o.reconnect_max = 30s;
  const std::vector<client::Option> name{client::WithClientName("native-host")};
  if (!o.connect) {
    o.connect = [paths = o.paths, exe = o.daemon_exe, timeout = o.start_timeout,
                 name](const core::Context& ctx) -> core::Result<ClientPtr> {
      if (!paths) return core::Fail(config::ErrDaemonNotRunning);
      return client::EnsureDaemon(ctx, exe, timeout, name, *paths);
    };
  }
  if (!o.discover) {
    o.discover = [paths = o.paths, name](const core::Context&) -> core::Result<ClientPtr> {
      if (!paths) return core::Fail(config::ErrDaemonNotRunning);
      return client::Discover(*paths, name);
    };
  }
  if (!o.open_ui) {
    o.open_ui = [paths = o.paths](const core::Context& ctx, client::Client* cli,
                                  std::string_view view,
                                  std::string_view target) -> core::Result<void> {
      return client::OpenUI(ctx, cli, view, target, paths.value_or(config::Paths{}));
    };
  }
  if (!o.open_events) {
    o.open_events = [](const core::Context& ctx, client::Client& cli) { return cli.Events(ctx); };
  }
  return o;
}

struct ReadResult {
  core::Result<std::string> body;
};

}  // namespace

// Waits until n units are free or ctx ends. False means nothing was taken; after true the caller
// owes a Release of the same n.
bool Slots::Acquire(const core::Context& ctx, int64_t n) {
  // The callback takes mu_ before notifying, so the end of ctx cannot fall between a waiter's
  // check and its sleep, where the wake-up would be lost. It is registered before this function
  // locks mu_, which the callback needs for itself.
  auto registration = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ >= n || ctx.IsDone(); });
  // Free units win over an ended context: a caller whose ctx is already done still gets them when
  // enough are there.
  if (free_ < n) return false;
  free_ -= n;
  return true;
}

void Slots::Release(int64_t n) {
  std::lock_guard lock(mu_);
  free_ += n;
  // Waiters may want different amounts, so waking just one could pick a request that still does
  // not fit while a smaller one sleeps on.
  cv_.notify_all();
}

// run_ctx_ descends from the background context, so the end of RunLoop's ctx does not reach
// handlers by itself; cancel_run_ does that.
Host::Host(Writer& out, Options options)
    : opts_(WithDefaults(std::move(options))),
      log_(opts_.logger),
      out_(out),
      run_ctx_(core::Context::Background()),
      active_(opts_.max_concurrent),
      pending_(kMaxPending),
      budget_(kBudget),
      connecting_slot_(1) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  run_ctx_ = ctx;
  cancel_run_ = cancel;
}

// Tasks hold a pointer to this host, so they must be gone before its members are.
Host::~Host() {
  cancel_run_();
  WaitTasks(std::nullopt);
}

// Runs fn on a new thread. A thread cannot join itself, so a finished one leaves its id in
// finished_ and the next call joins it: if tasks 5 and 6 have ended, starting task 7 first reaps
// both.
void Host::Go(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      // Joining under tasks_mu_ cannot deadlock here: an id is in finished_ only once its thread
      // has done its last work under that mutex.
      it->second.join();
      threads_.erase(it);
    }
  }
  finished_.clear();
  ++tasks_;
  const uint64_t id = next_thread_++;
  // tasks_mu_ is still held, so even a task that ends at once waits at its closing lock until its
  // thread is in threads_; otherwise its id could be reported before there is anything to join.
  threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                     fn();
                     std::lock_guard done(tasks_mu_);
                     --tasks_;
                     finished_.push_back(id);
                     tasks_cv_.notify_all();
                   }));
}

// Waits for the task count to reach zero, for limit to pass or for ctx to end. False means tasks
// were still running; without limit and ctx it waits as long as they take.
bool Host::WaitTasks(std::optional<core::Duration> limit, const core::Context* ctx) {
  std::optional<core::Context::Registration> registration;
  if (ctx) {
    registration = ctx->OnDone([this] {
      std::lock_guard lock(tasks_mu_);
      tasks_cv_.notify_all();
    });
  }
  std::unique_lock lock(tasks_mu_);
  auto done = [&] { return tasks_ == 0 || (ctx && ctx->IsDone()); };
  bool finished;
  if (limit) {
    finished = tasks_cv_.wait_for(lock, *limit, done);
  } else {
    tasks_cv_.wait(lock, done);
    finished = true;
  }
  if (tasks_ == 0) {
    // At zero every thread is past its bookkeeping. The map is emptied under the lock and joined
    // outside it, so the mutex is not held while threads wind down.
    std::map<uint64_t, std::thread> threads = std::move(threads_);
    threads_.clear();
    finished_.clear();
    lock.unlock();
    for (auto& [id, t] : threads) t.join();
  }
  // The end of ctx also satisfies the wait, so the task count tells a real finish from an
  // interrupted one.
  return finished && !(ctx && ctx->IsDone() && tasks_ != 0);
}

// All exits from the loop share one shutdown sequence. The end of input and a read failure drain
// running requests first; the end of ctx goes straight to cancelling them.
core::Result<void> Host::RunLoop(const core::Context& ctx, Reader& in) {
  core::Channel<ReadResult> results(1);
  auto [read_ctx, stop_reading] = core::WithCancel(core::Context::Background());
  // Reading blocks, so it has its own thread and the loop can still react to ctx.
  std::thread reader([&in, &results, read_ctx = read_ctx] {
    for (;;) {
      auto body = ReadMessage(in, kMaxIncoming);
      // An oversize message is refused alone and reading goes on. Any other error, the end of
      // input included, is sent as the last item.
      const bool last = !body && !core::As<TooLargeError>(body.error());
      if (!results.Send(read_ctx, ReadResult{std::move(body)}) || last) return;
    }
  });
  log_.Info("native host started", {Attr("version", opts_.version)});

  core::Error result;
  for (;;) {
    auto item = results.Receive(ctx);
    if (!item) {
      result = ctx.Err();
      break;
    }
    core::Result<std::string>& body = item->body;
    if (body) {
      core::Error stop;
      Dispatch(ctx, std::move(*body), stop);
      // Set only when ctx ended while Dispatch waited for room.
      if (stop) {
        result = stop;
        break;
      }
      continue;
    }
    if (auto big = core::As<TooLargeError>(body.error())) {
      log_.Warn("refused oversize message", {Attr("bytes", static_cast<int64_t>(big->size))});
      // The id comes with the error, since no body was delivered to take it from.
      Reply(big->id,
            core::Fail(NewHostError("too_large",
                                    fmt::format("message of {} bytes exceeds the {} bytes limit",
                                                big->size, kMaxIncoming))),
            "");
      continue;
    }
    if (core::Is(body.error(), core::ErrEOF)) {
      // result stays empty here, so a closed input counts as success.
      Drain(ctx);
      break;
    }
    log_.Warn("native messaging input failed", {Attr("error", body.error().Message())});
    Drain(ctx);
    result = core::Wrap(body.error(), "nativehost: read");
    break;
  }

  // Order matters: cancelling run_ctx_ makes leftover tasks give up, the unlimited wait then joins
  // them, and only after that is the client closed, when no task can still be using it.
  StopSubscription();
  cancel_run_();
  WaitTasks(std::nullopt);
  {
    std::lock_guard lock(mu_);
    if (cli_) cli_->CloseIdleConnections();
  }
  log_.Info("native host stopped", {Attr("error", result ? result.Message() : std::string())});
  // The reader may be stuck handing over a result or waiting for input: cancelling read_ctx ends
  // the first, Interrupt the second. It refers to locals of this function, so it must be joined
  // before returning.
  stop_reading();
  in.Interrupt();
  reader.join();
  if (result) return core::Fail(result);
  return {};
}

// Gives running requests up to shutdown_timeout while run_ctx_ is still live, so they can answer
// normally. It cancels nothing itself; RunLoop does that next.
void Host::Drain(const core::Context& ctx) {
  StopSubscription();
  if (!WaitTasks(opts_.shutdown_timeout, &ctx) && !ctx.IsDone()) {
    log_.Warn("requests still running at exit were canceled");
  }
}

// Runs on the loop thread, so checks go from cheap to costly and messages are numbered in arrival
// order. A malformed message is answered with bad_request; stop is set only when ctx ends during a
// wait, and that message gets no reply.
void Host::Dispatch(const core::Context& ctx, std::string body, core::Error& stop) {
  auto bad = [](std::string message) {
    return core::Result<ReplyValue>(core::Fail(NewHostError("bad_request", std::move(message))));
  };
  if (!core::ValidUtf8(body)) {
    Reply(PeekID(body), bad("the message is not valid UTF-8"), "");
    return;
  }
  // Replies and handlers dump and walk the value recursively, and every member of an object costs
  // a look-up among those before it: a message deeper or wider than any real one is refused
  // before it is built.
  if (auto shape = core::JsonShapeOf(body, kMaxMessageNesting, kMaxMessageMembers);
      shape.depth > kMaxMessageNesting || shape.members > kMaxMessageMembers) {
    Reply(PeekID(body),
          bad(shape.depth > kMaxMessageNesting
                  ? fmt::format("the message is nested more than {} levels deep",
                                kMaxMessageNesting)
                  : fmt::format("an object of the message has more than {} members",
                                kMaxMessageMembers)),
          "");
    return;
  }
  auto doc = core::ParseJson(body);
  std::string id, type, payload;
  // A bare null passes as a message without members and is then refused for its missing id, not as
  // invalid JSON.
  bool ok = doc && (doc->is_object() || doc->is_null());
  if (ok && doc->is_object()) {
    // A missing or null member leaves the string empty and is accepted; only another type fails.
    // {"id":"a","type":null} thus reaches the handler look-up with an empty type.
    auto text = [&](const char* key, std::string& out) {
      auto it = doc->find(key);
      if (it == doc->end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    ok = text("id", id) && text("type", type);
    // Handlers get the payload as JSON text: empty when the member is absent, "null" when it is
    // null.
    if (auto it = doc->find("payload"); ok && it != doc->end()) payload = core::DumpJson(*it);
  }
  if (!ok) {
    Reply(PeekID(body), bad("invalid JSON message"), "");
    return;
  }
  if (id.empty() || id.size() > kMaxIDBytes) {
    // An id that is missing or too long is not echoed, so this reply carries an empty one.
    Reply("", bad("missing or invalid message id"), "");
    return;
  }
  if (type == "ping") {
    Reply(id, ReplyValue{.json = {{"pong", true}}}, type);
    return;
  }
  if (type == "unsubscribe") {
    Unsubscribe(++sub_seq_);
    Reply(id, ReplyValue{}, type);
    return;
  }
  const auto& table = Handlers();
  auto handler = table.find(type);
  if (handler == table.end()) {
    Reply(id, bad(fmt::format("unknown message type {}", core::Quote(core::CutUtf8(type, 64)))),
          type);
    return;
  }
  // Handlers run on threads of their own and may overtake each other. Numbers given here keep the
  // arrival order: a subscribe numbered 5 is older than an unsubscribe numbered 6, whichever runs
  // first.
  const uint64_t seq = type == "subscribe" ? ++sub_seq_ : 0;
  // Waiting here holds up the loop, so a busy host slows the browser's input down instead of
  // refusing requests.
  if (!pending_.Acquire(ctx, 1)) {
    stop = ctx.Err();
    return;
  }
  // A body of 1,000 bytes weighs 1,001. The task keeps this number, so exactly what was taken is
  // given back.
  const int64_t weight = static_cast<int64_t>(body.size()) + 1;
  if (!budget_.Acquire(ctx, weight)) {
    pending_.Release(1);
    stop = ctx.Err();
    return;
  }
  Go([this, id = std::move(id), type = std::move(type), payload = std::move(payload), seq, weight,
      fn = handler->second] {
    // Waits on run_ctx_, so queued tasks still get their turn during a drain. If the host is
    // cancelled first, the task gives up without a reply but still returns its budget and pending
    // units.
    if (active_.Acquire(run_ctx_, 1)) {
      Handle(fn, id, type, payload, seq);
      active_.Release(1);
    }
    budget_.Release(weight);
    pending_.Release(1);
  });
}

void Host::Handle(const HandlerFunc& fn, const std::string& id, const std::string& type,
                  const std::string& payload, uint64_t seq) {
  auto [ctx, cancel] = core::WithTimeout(run_ctx_, opts_.request_timeout);
  const auto start = opts_.clock->Steady();
  // Stays in place when the handler throws: the browser sees only this general error, while the
  // redacted details go to the log.
  core::Result<ReplyValue> result = core::Fail(NewHostError("internal", "internal error"));
  try {
    result = fn(*this, ctx, payload, seq);
  } catch (const std::exception& e) {
    log_.Error("request handler panic",
               {Attr("type", type), Attr("panic", security::RedactString(e.what())),
                Attr("stack", std::string("unavailable"))});
  } catch (...) {
    log_.Error("request handler panic", {Attr("type", type), Attr("panic", std::string("unknown")),
                                         Attr("stack", std::string("unavailable"))});
  }
  // From here on ctx is cancelled, so an after_reply action cannot rely on it.
  cancel();
  // With the host stopping, a failure is not worth an answer; a result that was still reached is
  // sent.
  if (run_ctx_.IsDone() && !result) return;
  const auto took = opts_.clock->Steady() - start;
  if (!result) {
    log_.Info("request failed",
              {Attr("type", type), Attr("code", ToWire(result.error(), type).code),
               Attr("error", security::RedactString(result.error().Message())),
               Attr("duration", core::Duration(took))});
  } else {
    log_.Debug("request done", {Attr("type", type), Attr("duration", core::Duration(took))});
  }
  std::function<void()> after_reply;
  // Taken out before Reply consumes the result. It runs after the write attempt, and also when
  // that write failed, because Reply only logs such failures.
  if (result) after_reply = std::move(result->after_reply);
  Reply(id, std::move(result), type);
  if (after_reply) after_reply();
}

// Encodes the answer, falls back to a short error when that fails, and makes one write for each
// call. type serves only error mapping and logging.
void Host::Reply(std::string_view id, core::Result<ReplyValue> result, std::string_view type) {
  core::Json head = {{"id", std::string(id)}, {"ok", result.has_value()}};
  core::Result<std::string> text = std::string();
  if (result) {
    text = EncodeFitting(head, *result);
  } else {
    head["error"] = core::ToJson(ToWire(result.error(), type));
    std::string encoded = core::DumpJson(head);
    if (static_cast<int64_t>(encoded.size()) > kMaxOutgoing) {
      text =
          core::Fail(core::Annotate(ErrMessageTooLarge, fmt::format("{} bytes", encoded.size())));
    } else {
      text = std::move(encoded);
    }
  }
  if (!text) {
    log_.Error("cannot encode a response",
               {Attr("type", std::string(type)), Attr("error", text.error().Message())});
    const WireError w =
        core::Is(text.error(), ErrMessageTooLarge)
            ? WireError{.code = "too_large",
                        .message =
                            fmt::format("the answer exceeds the {} bytes limit of native messaging",
                                        kMaxOutgoing)}
            : WireError{.code = "internal", .message = "cannot encode the answer"};
    // Built from the id and a fixed text alone, without the value or error that could not be
    // encoded.
    text = core::DumpJson(
        core::Json{{"id", std::string(id)}, {"ok", false}, {"error", core::ToJson(w)}});
  }
  if (auto w = out_.Write(*text); !w) {
    log_.Warn("cannot write to the browser", {Attr("error", w.error().Message())});
  }
}

// Returns the cached client or connects, looking again once it holds the slot. When eight requests
// arrive together, one connects and the others then find its client or its recent error.
core::Result<ClientPtr> Host::Client(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (cli_) return cli_;
  }
  if (!connecting_slot_.Acquire(ctx, 1)) return core::Fail(ctx.Err());
  struct Release {
    Slots& s;
    ~Release() { s.Release(1); }
  } release{connecting_slot_};
  {
    std::lock_guard lock(mu_);
    if (cli_) return cli_;
    // After a failure at 10.0 s, a request at 11.5 s gets the stored error; at 12.0 s the age is
    // no longer below two seconds and a new attempt is made.
    if (conn_err_ && opts_.clock->Steady() - conn_err_at_ < kConnFailureReuse) {
      return core::Fail(conn_err_);
    }
  }
  // Called without mu_, so a slow start of the daemon does not block other users of the lock.
  auto connected = opts_.connect(ctx);
  if (connected && !*connected) {
    connected = core::Fail(NewHostError("daemon_unavailable", "no daemon client"));
  }
  std::lock_guard lock(mu_);
  if (!connected) {
    // A failure after the caller's own context ended says nothing about the daemon, so it is not
    // kept for other requests.
    if (!ctx.IsDone()) {
      conn_err_ = connected.error();
      conn_err_at_ = opts_.clock->Steady();
    }
    return connected;
  }
  cli_ = *connected;
  conn_err_ = core::Error();
  return cli_;
}

// Discovers without the connecting slot and without recording failures, so several tasks may
// search at once.
core::Result<ClientPtr> Host::Running(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (cli_) return cli_;
  }
  auto found = opts_.discover(ctx);
  if (!found) return found;
  if (!*found) return core::Fail(core::Annotate(config::ErrDaemonNotRunning, "no daemon client"));
  std::lock_guard lock(mu_);
  // Another task stored a client meanwhile; that one wins, so all handlers keep sharing a single
  // client.
  if (cli_) {
    (*found)->CloseIdleConnections();
    return cli_;
  }
  cli_ = *found;
  return cli_;
}

// Tells whether a call may be repeated on a new client. "dial tcp: connection refused" qualifies
// because the request never left; a connection lost midway does not, since the daemon may have
// acted on it.
bool Host::Retryable(const core::Error& err) const {
  if (core::Is(err, core::ErrUnauthorized)) return true;
  if (!IsDaemonUnreachable(err)) return false;
  // Nothing listens on the port any more: the daemon stopped or moved.
  auto transport = core::As<client::TransportError>(err);
  return transport && core::AsciiLower(transport->err.Message()).starts_with("dial ");
}

// call can run twice, so it must tolerate a second run. The second outcome is returned as it is,
// with no third try.
core::Result<void> Host::WithClient(const core::Context& ctx, const ClientCall& call) {
  auto cli = Client(ctx);
  if (!cli) return core::Fail(cli.error());
  auto done = call(*cli);
  core::Error err = done ? core::Error() : done.error();
  if (err && Retryable(err) && !ctx.IsDone()) {
    log_.Info("reconnecting to the daemon", {Attr("error", security::RedactString(err.Message()))});
    // Without this, Client would hand back the same cached client.
    DropClient(*cli);
    auto again = Client(ctx);
    if (!again) return core::Fail(again.error());
    return call(*again);
  }
  // Not repeatable, but the client is of no more use: the next request will connect afresh.
  if (err && IsDaemonUnreachable(err)) DropClient(*cli);
  return done;
}

// Same retry rule as WithClient, but both look-ups go through Running, so neither uses the connect
// function.
core::Result<void> Host::WithRunningClient(const core::Context& ctx, const ClientCall& call) {
  auto cli = Running(ctx);
  if (!cli) return core::Fail(cli.error());
  auto done = call(*cli);
  core::Error err = done ? core::Error() : done.error();
  if (err && Retryable(err) && !ctx.IsDone()) {
    DropClient(*cli);
    auto again = Running(ctx);
    if (!again) return core::Fail(again.error());
    return call(*again);
  }
  if (err && IsDaemonUnreachable(err)) DropClient(*cli);
  return done;
}

void Host::DropClient(const ClientPtr& cli) {
  std::lock_guard lock(mu_);
  // Compares identity because tasks can fail late: if A and B both fail on one client and A has
  // already put a new one in place, B's call must leave the new one alone. Tasks still holding the
  // old pointer keep it alive.
  if (cli_ && cli_ == cli) {
    cli_->CloseIdleConnections();
    cli_.reset();
  }
}

core::Result<core::Settings> Host::Settings(const core::Context& ctx) {
  core::Settings out;
  auto done = WithClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
    auto s = c->Settings().GetSettings(ctx);
    if (!s) return core::Fail(s.error());
    out = std::move(*s);
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  if (err) return core::Fail(err);
  return out;
}

// Tries the desktop application first, passing no client, and falls back to the web UI through the
// shared client, which may connect to the daemon.
core::Result<void> Host::OpenUI(const core::Context& ctx, std::string_view view,
                                std::string_view target) {
  if (opts_.paths && client::DesktopExecutable(*opts_.paths)) {
    auto r = opts_.open_ui(ctx, nullptr, view, target);
    // A rejected view or target would be rejected again, and an ended context leaves no time, so
    // neither falls back to the web UI.
    if (r || ctx.IsDone() || core::As<core::ValidationError>(r.error())) {
      if (!r) return core::Fail(r.error());
      return {};
    }
    log_.Warn("the desktop app did not start, opening the web UI",
              {Attr("error", security::RedactString(r.error().Message()))});
  }
  auto cli = Client(ctx);
  if (!cli) return core::Fail(cli.error());
  auto r = opts_.open_ui(ctx, cli->get(), view, target);
  if (!r) return core::Fail(r.error());
  return {};
}

}  // namespace internal

core::Result<void> Run(const core::Context& ctx, Reader& in, Writer& out, Options options) {
  internal::Host host(out, std::move(options));
  return host.RunLoop(ctx, in);
}

}  // namespace dovrik::nativehost
