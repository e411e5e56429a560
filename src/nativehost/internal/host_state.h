// The state of one running host, shared by the dispatch loop (host.cc), the message handlers
// (handlers.cc) and the event forwarding (events.cc).
//
// Locking: mu_ guards the shared client and the connection-failure cache and is never held across
// a call to the daemon; sub_mu_ guards the subscription and is held while an event frame is
// written; tasks_mu_ guards the task counter. None is taken while another is held, except that
// the frame writer's own mutex is taken under sub_mu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/events.h"
#include "core/settings.h"
#include "nativehost/fitting.h"
#include "nativehost/host.h"

namespace dovrik::nativehost::internal {

// A counting semaphore whose waits end with a context.
class Slots {
 public:
  explicit Slots(int64_t capacity) : free_(capacity) {}
  bool Acquire(const core::Context& ctx, int64_t n);
  void Release(int64_t n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
};

class Host;
using ClientCall = std::function<core::Result<void>(const ClientPtr&)>;
using HandlerFunc = std::function<core::Result<ReplyValue>(Host&, const core::Context&,
                                                           std::string_view payload, uint64_t seq)>;
// The table of message types.
const std::map<std::string, HandlerFunc, std::less<>>& Handlers();

class Host {
 public:
  Host(Writer& out, Options options);
  ~Host();

  core::Result<void> RunLoop(const core::Context& ctx, Reader& in);

  // The shared client, connecting (and perhaps starting the daemon) when there is none.
  core::Result<ClientPtr> Client(const core::Context& ctx);
  // The shared client only when a daemon runs already.
  core::Result<ClientPtr> Running(const core::Context& ctx);
  // call with the shared client, once more after a reconnection when the first failure says the
  // daemon moved or rotated its token.
  core::Result<void> WithClient(const core::Context& ctx, const ClientCall& call);
  core::Result<void> WithRunningClient(const core::Context& ctx, const ClientCall& call);
  void DropClient(const ClientPtr& cli);

  // The daemon's settings, or the failure to read them.
  core::Result<core::Settings> Settings(const core::Context& ctx);
  // Desktop application first, then the web interface through the shared client.
  core::Result<void> OpenUI(const core::Context& ctx, std::string_view view,
                            std::string_view target);
  // Runs fn on a thread of its own, counted like a request (the drain waits for it).
  void Go(std::function<void()> fn);

  // Event forwarding (events.cc).
  core::Result<ReplyValue> Subscribe(const core::Context& ctx, std::string_view payload,
                                     uint64_t seq);
  void Unsubscribe(uint64_t seq);
  void StopSubscription();

  const Options& opts() const { return opts_; }
  const core::Logger& log() const { return log_; }
  const core::Context& run_ctx() const { return run_ctx_; }
  FrameWriter& out() { return out_; }

 private:
  void Dispatch(const core::Context& ctx, std::string body, core::Error& stop);
  void Handle(const HandlerFunc& fn, const std::string& id, const std::string& type,
              const std::string& payload, uint64_t seq);
  // Waits for the request threads (at most limit, or until *ctx ends) and joins them once none
  // runs; true when none runs.
  bool WaitTasks(std::optional<core::Duration> limit, const core::Context* ctx = nullptr);
  void Reply(std::string_view id, core::Result<ReplyValue> result, std::string_view type);
  void Drain(const core::Context& ctx);
  void Pump(core::Context ctx, ClientPtr cli, std::unique_ptr<client::EventStream> stream);
  void Forward(const core::Context& ctx, core::Event ev,
               std::map<std::string, std::chrono::steady_clock::time_point>& seen);
  bool Retryable(const core::Error& err) const;

  // Set at construction.
  Options opts_;
  core::Logger log_;
  FrameWriter out_;
  core::Context run_ctx_;
  core::CancelFunc cancel_run_;
  Slots active_;
  Slots pending_;
  Slots budget_;
  Slots connecting_slot_;  // one connection attempt at a time

  std::mutex mu_;  // guards the three below
  ClientPtr cli_;
  core::Error conn_err_;
  std::chrono::steady_clock::time_point conn_err_at_{};

  std::mutex tasks_mu_;  // guards tasks_ and threads_
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
  uint64_t next_thread_ = 0;

  uint64_t sub_seq_ = 0;  // the loop's own
  std::mutex sub_mu_;     // guards the two below; held while an event is written
  uint64_t sub_applied_ = 0;
  core::CancelFunc sub_cancel_;
};

}  // namespace dovrik::nativehost::internal
