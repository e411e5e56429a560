// Per-host connection slots and request rates for the whole daemon. Before a transfer opens a
// connection or sends a request it takes a slot of the server's host (through the client factory's
// Acquire); when every slot is taken it waits in the host's strictly first-in, first-out queue. A
// host may also carry a request-rate limiter (burst of one, starting full) and a learned cap, and
// idle hosts are forgotten. A spare slot, for a connection its holder can do without (a transfer's
// second and later ones), is taken only when one is free with nobody queued, and is given back on
// request when a caller queues for the host: one transfer's many connections never keep another
// task from its first. HostTable is safe for concurrent use; its one lock is never held while a
// caller waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::netx {

// Spaces waits at least 1/rate apart in the order they asked; burst of one, initially full.
class RateLimiter {
 public:
  RateLimiter(double rate, const core::Clock* clock);
  void SetRate(double rate);
  double Rate() const;
  // Waits for the next permission. Fails at once (without taking a turn) when the permission comes
  // after ctx's deadline; a wait ended by ctx gives its turn back.
  [[nodiscard]] core::Result<void> Wait(const core::Context& ctx);

 private:
  const core::Clock* clock_;
  mutable std::mutex mu_;  // guards rate_ and next_
  double rate_;
  core::Time next_{};  // when the next permission is free
};

struct HostUsage {
  std::string host;
  int64_t in_use = 0;
  int64_t waiting = 0;
  int64_t cap = 0;
  int64_t dynamic_cap = 0;
  double requests_per_sec = 0;

  template <class V>
  void Fields(V& v) {
    v("host", host);
    v("inUse", in_use);
    v("waiting", waiting);
    v("cap", cap);
    v("dynamicCap", dynamic_cap);
    v("requestsPerSec", requests_per_sec);
  }
};

// Gives a slot back; only the first call acts. Safe from any thread.
using ReleaseFunc = std::function<void()>;

class HostTable {
 public:
  // cap: the current global cap (negative as 0, 0 for none), read before every release.
  explicit HostTable(std::function<int64_t()> cap, const core::Clock* clock = nullptr);

  // Takes a slot of host, waiting in its queue while its cap is reached, then waits for the
  // host's request rate. Errors: ctx's own error; a retryable timeout task error when the rate
  // allows no request before ctx's deadline (the slot is given back).
  [[nodiscard]] core::Result<ReleaseFunc> Acquire(const core::Context& ctx, std::string_view host,
                                                  int64_t global_cap, double rate);
  // A spare slot of host: none (without waiting) when the host's slots are all taken or a caller
  // is queued. While it is held, the first caller that queues for the host calls yield (once, on
  // the queuing caller's thread, without the table's lock), and the holder should then give it
  // back soon. Errors as Acquire's.
  [[nodiscard]] core::Result<std::optional<ReleaseFunc>> AcquireSpare(
      const core::Context& ctx, std::string_view host, int64_t global_cap, double rate,
      std::function<void()> yield);
  // Sets (n > 0) or clears a learned cap of host and hands out what the new cap allows.
  void SetCap(std::string_view host, int64_t n, int64_t global_cap);
  int64_t DynCap(std::string_view host);
  HostUsage Usage(std::string_view host, int64_t global_cap, double rate);
  // Observes the global cap afresh and hands out every slot it allows.
  void PumpAll(int64_t global_cap);

 private:
  struct Waiter {
    bool granted = false;
    bool woken = false;
  };
  struct Spare {
    std::function<void()> yield;
    bool asked = false;
  };
  struct Entry {
    int64_t in_use = 0;
    std::vector<std::shared_ptr<Spare>> spares;  // spare slots held, oldest first
    int64_t dyn_cap = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::shared_ptr<RateLimiter> limiter;
    core::Time last_used{};
  };

  static int64_t CapInForce(int64_t global, int64_t dyn);
  void ObserveCapLocked(int64_t global);
  void GrantLocked(Entry& e);
  void SweepLocked();
  void ReleaseSlot(const std::string& host, const std::shared_ptr<Entry>& entry,
                   const Spare* spare = nullptr);
  ReleaseFunc MakeRelease(const std::string& host, const std::shared_ptr<Entry>& entry,
                          std::shared_ptr<Spare> spare = nullptr);
  // Observes the global cap, sweeps, and finds or makes the entry of host, used now.
  std::shared_ptr<Entry> EntryLocked(const std::string& host, int64_t global_cap);
  // The newest spare of e not yet asked to yield, marked asked; an empty function when none.
  static std::function<void()> AskSpareLocked(Entry& e);
  // Steps 6-7 of an acquire that holds its slot: the host's request rate.
  core::Result<ReleaseFunc> AwaitRate(const core::Context& ctx, const std::string& host,
                                      const std::shared_ptr<Entry>& entry, double rate,
                                      ReleaseFunc release);

  // Set at construction.
  std::function<int64_t()> cap_fn_;
  const core::Clock* clock_;

  std::mutex mu_;               // guards everything below and every Entry and Waiter
  std::condition_variable cv_;  // waiters wait on it under mu_
  std::map<std::string, std::shared_ptr<Entry>> hosts_;
  core::Time last_sweep_{};
  int64_t cap_ = 0;
  bool cap_seen_ = false;
};

// Trimmed, port and brackets dropped, lower-cased, one trailing "." dropped.
std::string NormHost(std::string_view host);

}  // namespace dovrik::netx

DOVRIK_JSON_CODEC(dovrik::netx::HostUsage);
