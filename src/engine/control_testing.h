// Test helpers of the control operations: the non-explicit forms the bulk actions use, the stop
// timeout, and a task saved where the engine would keep it (live unless finished). Only tests
// include this file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_testing.h"
#include "engine/internal/task_control.h"

namespace dovrik::engine {

struct ControlTesting {
  // The engine's inner state, which these steps reach.
  static internal::EngineState& S(Engine& e) { return *e.state_; }
  static const internal::EngineState& S(const Engine& e) { return *e.state_; }

  static core::Result<void> Start(Engine& e, const core::TaskID& id, bool explicit_op) {
    return S(e).Control().StartTaskImpl(core::Context::Background(), id, explicit_op);
  }
  static core::Result<void> Resume(Engine& e, const core::TaskID& id, bool explicit_op) {
    return S(e).Control().ResumeTaskImpl(core::Context::Background(), id, explicit_op);
  }
  static core::Result<void> Restart(Engine& e, const core::TaskID& id, bool explicit_op) {
    return S(e).Control().RestartTaskImpl(core::Context::Background(), id, explicit_op);
  }
  static void SetStopTimeout(Engine& e, core::Duration d) { S(e).stop_timeout_ = d; }
  static bool Busy(Engine& e, const std::shared_ptr<Entry>& entry) {
    core::MutexLock lock(S(e).table_.mu());
    return entry->busy;
  }
  static bool Force(Engine& e, const std::shared_ptr<Entry>& entry) {
    core::MutexLock lock(S(e).table_.mu());
    return entry->force;
  }
};

// A task of the home's download folder in the queue main, with the fields a stored one has.
inline core::Task StoredTask(const std::string& id, const std::string& dir) {
  core::Task t;
  t.id = id;
  t.kind = core::Kind::kHTTP;
  t.url = "http://127.0.0.1:9/" + id;
  t.queue_id = "main";
  t.name = id + ".bin";
  t.dir = dir;
  return t;
}

// Saves t and, unless it is finished, makes it live as the engine's start would.
inline std::shared_ptr<Entry> Keep(Engine& e, store::Store& s, const core::Task& t) {
  EXPECT_TRUE(s.Tasks().SaveTask(core::Context::Background(), t));
  if (core::IsTerminal(t.status)) return nullptr;
  return EngineTesting::AddLive(e, t.Clone());
}

}  // namespace dovrik::engine
