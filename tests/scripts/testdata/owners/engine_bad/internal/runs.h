/*
 * Declares Runs, whose Start takes no arguments and is what Scheduler::Kick calls.
 */
#pragma once
namespace dovrik::engine::internal {
class Runs {
 public:
  void Start();
};
}  // namespace dovrik::engine::internal
