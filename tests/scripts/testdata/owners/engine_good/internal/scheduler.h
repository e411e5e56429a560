/*
 * Declares a Scheduler that needs nothing from Runs, which includes this header.
 */
#pragma once
namespace dovrik::engine::internal {
class Scheduler {
 public:
  void Kick();
};
}  // namespace dovrik::engine::internal
