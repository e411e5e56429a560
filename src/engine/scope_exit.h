// Runs a function when the scope ends, however it ends: the control operations release their
// task lock and busy mark on every one of their many exits this way.
#pragma once

#include <utility>

namespace dovrik::engine {

template <class Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // The function will not run.
  void Release() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace dovrik::engine
