#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/timer_service.h"

namespace dovrik::core {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {

std::mutex hook_mu;
std::function<void()> wait_hook;  // guarded by hook_mu

std::function<void()> WaitHook() {
  std::lock_guard lock(hook_mu);
  return wait_hook;
}

}  // namespace

namespace testing {

void SetRegistrationWaitHook(std::function<void()> hook) {
  std::lock_guard lock(hook_mu);
  wait_hook = std::move(hook);
}

}  // namespace testing

struct Context::State {
  bool never_ends = false;                    // set at construction
  bool remote_caller = false;                 // set at construction
  std::optional<Clock::time_point> deadline;  // set at construction

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  Error err;
  Error cause;
  bool finished = false;  // err is set and every OnDone callback has returned
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback End is running now (0: none) and the thread running it: a registration dropped
  // meanwhile on another thread waits for it (cv), one dropped by the callback itself does not.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  Registration parent_registration;  // dropped when this context ends
  // Keeps the parent alive while this context may still be ended by it: a caller may drop an
  // intermediate context and keep only what was derived from it.
  std::shared_ptr<State> parent;
  TimerService::Timer deadline_timer;  // dropped when this context ends
};

struct ContextInternals {
  using State = Context::State;

  static Context Make(std::shared_ptr<State> state) { return Context(std::move(state)); }
  static const std::shared_ptr<State>& StateOf(const Context& ctx) { return ctx.state_; }

  static void End(const std::shared_ptr<State>& state, Error err, Error cause) {
    Context::Registration parent;
    std::shared_ptr<State> parent_state;
    TimerService::Timer deadline_timer;
    {
      std::lock_guard lock(state->mu);
      if (state->err) return;
      state->err = err;
      state->cause = cause ? cause : err;
      parent = std::move(state->parent_registration);
      parent_state = std::move(state->parent);
      deadline_timer = std::move(state->deadline_timer);
    }
    // Dropped outside the lock: it waits for its callback, which takes the lock.
    deadline_timer = TimerService::Timer();
    // One callback at a time leaves the map, so one dropped before its turn never runs, and one
    // dropped during its run is waited for. No callback is added once err is set.
    std::unique_lock lock(state->mu);
    while (!state->callbacks.empty()) {
      auto first = state->callbacks.begin();
      std::function<void()> fn = std::move(first->second);
      state->running_id = first->first;
      state->running_thread = std::this_thread::get_id();
      state->callbacks.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // its captures go before a waiting drop returns
      lock.lock();
      state->running_id = 0;
      state->running_thread = {};
      state->cv.notify_all();
    }
    // Waiters wake only now, so whoever waited for the end also sees its callbacks' effects.
    state->finished = true;
    lock.unlock();
    state->cv.notify_all();
  }

  // Links a new child to parent so that the end of the parent ends the child. The parent keeps only a
  // weak reference, so a child nobody holds any more costs nothing but its registration, which the
  // child removes when it ends.
  static std::shared_ptr<State> NewChild(const std::shared_ptr<State>& parent,
                                         std::optional<Context::Clock::time_point> deadline,
                                         std::optional<bool> remote_caller = std::nullopt) {
    auto child = std::make_shared<State>();
    child->deadline = deadline;
    child->remote_caller = remote_caller.value_or(parent->remote_caller);
    if (parent->never_ends) return child;
    std::weak_ptr<State> weak_child = child;
    std::weak_ptr<State> weak_parent = parent;
    std::unique_lock lock(parent->mu);
    if (parent->err) {
      Error err = parent->err, cause = parent->cause;
      lock.unlock();
      End(child, err, cause);
      return child;
    }
    uint64_t id = parent->next_id++;
    parent->callbacks.emplace(id, [weak_child, weak_parent] {
      auto c = weak_child.lock();
      auto p = weak_parent.lock();
      if (!c || !p) return;
      Error err, cause;
      {
        std::lock_guard l(p->mu);
        err = p->err;
        cause = p->cause;
      }
      End(c, err, cause);
    });
    lock.unlock();
    std::lock_guard child_lock(child->mu);
    child->parent_registration = Context::Registration(weak_parent, id);
    child->parent = parent;
    return child;
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> kBackground = [] {
    auto s = std::make_shared<State>();
    s->never_ends = true;
    return s;
  }();
  return Context(kBackground);
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::ForRemoteCaller() const { return state_->remote_caller; }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->finished; });
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, until, [&] { return state_->finished; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (state_->never_ends) return Registration();
  std::unique_lock lock(state_->mu);
  if (state_->err) {
    lock.unlock();
    fn();
    return Registration();
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (auto state = state_.lock()) {
    std::function<void()> fn;  // destroyed outside the lock: it may own other registrations
    std::unique_lock lock(state->mu);
    if (auto it = state->callbacks.find(id_); it != state->callbacks.end()) {
      fn = std::move(it->second);
      state->callbacks.erase(it);
    } else if (state->running_id == id_ && state->running_thread != std::this_thread::get_id()) {
      if (auto hook = WaitHook()) {
        lock.unlock();
        hook();
        lock.lock();
      }
      state->cv.wait(lock, [&] { return state->running_id != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto state = ContextInternals::NewChild(ContextInternals::StateOf(parent), parent.Deadline());
  std::weak_ptr<Context::State> weak = state;
  CancelCauseFunc cancel = [weak](Error cause) {
    if (auto s = weak.lock()) ContextInternals::End(s, ErrCanceled, std::move(cause));
  };
  return {ContextInternals::Make(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel] { cancel(Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  if (auto current = parent.Deadline(); current && *current <= deadline) return WithCancel(parent);
  auto state = ContextInternals::NewChild(ContextInternals::StateOf(parent), deadline);
  std::weak_ptr<Context::State> weak = state;
  if (Context::Clock::now() >= deadline) {
    ContextInternals::End(state, ErrDeadlineExceeded, Error());
  } else {
    auto timer = SystemClock().Timers().NewTimer([weak] {
      if (auto s = weak.lock()) ContextInternals::End(s, ErrDeadlineExceeded, Error());
    });
    timer.ResetAt(deadline);
    {
      std::lock_guard lock(state->mu);
      if (!state->err) state->deadline_timer = std::move(timer);
    }
    // A timer not taken is dropped here, outside the lock its callback takes.
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) ContextInternals::End(s, ErrCanceled, Error());
  };
  return {ContextInternals::Make(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  if (!parent.ForRemoteCaller()) return Context::Background();
  static const std::shared_ptr<Context::State> kRemoteBackground = [] {
    auto s = std::make_shared<Context::State>();
    s->never_ends = true;
    s->remote_caller = true;
    return s;
  }();
  return ContextInternals::Make(kRemoteBackground);
}

namespace {

std::pair<Context, CancelFunc> WithMark(const Context& parent, bool remote_caller) {
  auto state =
      ContextInternals::NewChild(ContextInternals::StateOf(parent), parent.Deadline(), remote_caller);
  std::weak_ptr<Context::State> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) ContextInternals::End(s, ErrCanceled, Error());
  };
  return {ContextInternals::Make(std::move(state)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithRemoteCaller(const Context& parent) {
  return WithMark(parent, true);
}

std::pair<Context, CancelFunc> WithLocalHop(const Context& parent) {
  if (!parent.ForRemoteCaller()) return {parent, [] {}};
  return WithMark(parent, false);
}

}  // namespace dovrik::core
