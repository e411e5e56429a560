/*
 * Runs keeps a reference to the Scheduler it is given, so that Scheduler must outlive it.
 */
#pragma once
#include "engine/internal/scheduler.h"
namespace dovrik::engine::internal {
class Runs {
 public:
  explicit Runs(Scheduler& scheduler) : scheduler_(scheduler) {}
  void Start();

 private:
  Scheduler& scheduler_;
};
}  // namespace dovrik::engine::internal
