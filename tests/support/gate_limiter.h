// A bandwidth limiter for tests that stop a transfer part-way without timing: it lets bytes pass
// up to a threshold, then calls on_threshold once (cancel the run, say) and holds every later
// request until the request's context ends. It counts every byte asked for, so a resumed run can
// show how much it fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "core/services.h"

namespace dovrik::testsupport {

class GateLimiter final : public core::Limiter {
 public:
  // threshold below 0: never closes.
  explicit GateLimiter(int64_t threshold, std::function<void()> on_threshold = nullptr)
      : threshold_(threshold), on_threshold_(std::move(on_threshold)) {}

  core::Result<void> WaitN(const core::Context& ctx, int64_t count) override {
    bool fire = false;
    {
      std::lock_guard lock(mu_);
      if (!closed_ && (threshold_ < 0 || passed_ + count <= threshold_)) {
        passed_ += count;
        return {};
      }
      fire = !closed_;
      closed_ = true;
    }
    if (fire && on_threshold_) on_threshold_();
    ctx.Wait();
    return core::Fail(ctx.Err());
  }
  // Bytes let through.
  int64_t Passed() const {
    std::lock_guard lock(mu_);
    return passed_;
  }

 private:
  const int64_t threshold_;
  const std::function<void()> on_threshold_;
  mutable std::mutex mu_;  // guards passed_ and closed_
  int64_t passed_ = 0;
  bool closed_ = false;
};

}  // namespace dovrik::testsupport
