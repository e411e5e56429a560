/*
 * Kick forwards to Start on a Runs held by reference, which must outlive the Scheduler.
 */
#pragma once
#include "engine/internal/runs.h"
namespace dovrik::engine::internal {
class Scheduler {
 public:
  explicit Scheduler(Runs& runs) : runs_(runs) {}
  void Kick() { runs_.Start(); }

 private:
  Runs& runs_;
};
}  // namespace dovrik::engine::internal
