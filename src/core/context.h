// Cancellation and deadlines for blocking work.
//
// A Context is a cheap, copyable handle to shared state. It ends when it is cancelled, when its deadline
// passes, or when its parent ends; children end with their parent, never the reverse. Err() says why it
// ended (ErrCanceled or ErrDeadlineExceeded), Cause() the cause given to the cancel function, if any.
// All methods are thread-safe. Deadlines are measured on the steady clock and fire from the system
// clock's timer service, so OnDone callbacks run for deadlines too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace dovrik::core {

// The error of a cancelled context: "context canceled".
extern const Error ErrCanceled;
// The error of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // Null while the context lives; ErrCanceled or ErrDeadlineExceeded once it ended.
  Error Err() const;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  bool IsDone() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;
  // The work is done for a caller on another device (a remote session): its connections may not
  // reach this machine or its link-local network. Children keep the mark.
  bool ForRemoteCaller() const;

  // Blocks until the context ends and its OnDone callbacks have run.
  void Wait() const;
  // Blocks until the context ends or until `until`; true when it ended.
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

  // Runs fn once when the context ends (at once, on this thread, when it already has). fn runs on
  // the thread that ends the context and must not block. Dropping the returned handle unregisters
  // fn and returns only once no call of fn is running, so what fn points at may go right after the
  // drop; a drop made by fn itself (on its own thread) does not wait. Hence a drop must not hold a
  // lock that fn takes, nor wait for something that fn's thread does after fn.
  class Registration;
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend struct ContextInternals;

  std::shared_ptr<State> state_;
};

// The handle of one OnDone callback; move-only. Dropping or reassigning it is the waiting
// unregistration described at OnDone.
class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&& other) noexcept;
  ~Registration();

 private:
  friend class Context;
  friend struct ContextInternals;
  Registration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  void Reset();
  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
// A context that keeps nothing of its parent's lifetime: it never ends (for work that must finish
// even when the request that started it is gone). It keeps the parent's remote-caller mark.
Context WithoutCancel(const Context& parent);
// A child of parent marked as working for a remote caller (ForRemoteCaller).
std::pair<Context, CancelFunc> WithRemoteCaller(const Context& parent);
// A child of parent without that mark, for a hop the local user chose (the proxy of the settings);
// parent itself, with a cancel function that does nothing, when it carries no mark.
std::pair<Context, CancelFunc> WithLocalHop(const Context& parent);

namespace testing {
// Test seam: hook runs (on the dropping thread, no lock held) each time a dropped registration is
// about to wait for its running callback. Empty to remove.
void SetRegistrationWaitHook(std::function<void()> hook);
}  // namespace testing

}  // namespace dovrik::core
