// A Manager for tests and benchmarks of routes that never reach the engine: every operation fails
// with the feature-not-available error. Only tests and benchmarks include this file.
#pragma once

#include <cstdlib>

#include "core/errors.h"
#include "core/manager.h"

namespace dovrik::api {

// The engine's operations, none of which the routes under test call: each fails.
class UnusedManager : public core::Manager,
                      public core::TaskControl,
                      public core::TaskContents,
                      public core::QueueControl,
                      public core::EngineStatus {
 public:
  // One object plays all the roles: each accessor returns this same instance, so a route that goes
  // through Tasks() or Queues() lands in the overrides below.
  core::TaskControl& Tasks() override { return *this; }
  core::TaskContents& Contents() override { return *this; }
  core::QueueControl& Queues() override { return *this; }
  core::EngineStatus& Status() override { return *this; }
  // T only selects the result type, since the error is the same for each operation; No<void>()
  // serves those that return no value. The annotation tells this failure apart from a route's own
  // use of the same error, such as token rotation without a configuration directory.
  template <class T>
  static core::Result<T> No() {
    return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "no engine in this test"));
  }
  // The arguments are ignored throughout, so even an invalid request gets the
  // feature-not-available error and not a validation error.
  core::Result<core::Task> AddTask(const core::Context&, const core::AddRequest&) override { return No<core::Task>(); }
  core::Result<core::BatchAddResult> AddTasks(const core::Context&, const core::BatchAddRequest&) override { return No<core::BatchAddResult>(); }
  core::Result<core::BulkActionResult> Bulk(const core::Context&, const core::BulkActionRequest&) override { return No<core::BulkActionResult>(); }
  core::Result<core::Group> CreateGroup(const core::Group&) override { return No<core::Group>(); }
  core::Result<core::Queue> CreateQueue(const core::Queue&) override { return No<core::Queue>(); }
  core::Result<void> DeleteGroup(const std::string&, bool) override { return No<void>(); }
  core::Result<void> DeleteQueue(const std::string&) override { return No<void>(); }
  // Returns a reference, so there is no result to carry an error and no bus to hand out. A route
  // that asks for events ends the whole test process here instead of failing a single test.
  core::EventBus& Events() override { std::abort(); }
  core::Result<core::Task> GetTask(const core::TaskID&) override { return No<core::Task>(); }
  core::Result<std::vector<core::DayStats>> History(int) override { return No<std::vector<core::DayStats>>(); }
  // Has no error channel either, but a value can be made up: the caller gets a value-initialised
  // EngineInfo and cannot tell from it that there is no engine.
  core::EngineInfo Info() override { return {}; }
  core::Result<std::vector<core::Group>> ListGroups() override { return No<std::vector<core::Group>>(); }
  core::Result<std::vector<core::Queue>> ListQueues() override { return No<std::vector<core::Queue>>(); }
  // Fails instead of giving an empty page, so a route that reaches the engine by mistake does not
  // look like one that found no tasks.
  core::Result<core::TaskPage> ListTasks(const core::TaskFilter&) override { return No<core::TaskPage>(); }
  core::Result<std::vector<core::NetworkErrorRecord>> NetworkErrors(int) override { return No<std::vector<core::NetworkErrorRecord>>(); }
  core::Result<void> PauseAll() override { return No<void>(); }
  core::Result<void> PauseGroup(const std::string&) override { return No<void>(); }
  core::Result<void> PauseTask(const core::TaskID&) override { return No<void>(); }
  core::Result<core::ProbeResult> Probe(const core::Context&, const core::ProbeRequest&) override { return No<core::ProbeResult>(); }
  core::Result<void> RemoveTask(const core::TaskID&, const core::RemoveOptions&) override { return No<void>(); }
  core::Result<void> RestartTask(const core::TaskID&) override { return No<void>(); }
  core::Result<void> ResumeAll() override { return No<void>(); }
  core::Result<void> ResumeGroup(const std::string&) override { return No<void>(); }
  core::Result<void> ResumeTask(const core::TaskID&) override { return No<void>(); }
  // Returns void, so the call is dropped without a trace; a test cannot notice from this object
  // that a route made it.
  void SetSpeedOverride(std::string_view, int64_t) override {}
  core::Result<void> SetTaskFiles(const core::TaskID&, const std::vector<core::FileSelection>&) override { return No<void>(); }
  // Null, not default settings: a route that reads settings through the manager must check the
  // pointer before it dereferences it, or must not be tested with this class.
  std::shared_ptr<const core::Settings> Settings() override { return nullptr; }
  core::Result<void> StartQueue(const std::string&) override { return No<void>(); }
  core::Result<void> StartTask(const core::TaskID&) override { return No<void>(); }
  // Like Info(), gives value-initialised statistics and no error.
  core::GlobalStats Stats() override { return {}; }
  core::Result<void> StopQueue(const std::string&) override { return No<void>(); }
  core::Result<std::vector<core::TaskFile>> TaskFiles(const core::TaskID&) override { return No<std::vector<core::TaskFile>>(); }
  core::Result<std::vector<core::LogEntry>> TaskLog(const core::TaskID&, int) override { return No<std::vector<core::LogEntry>>(); }
  core::Result<core::Group> UpdateGroup(const std::string&, const core::GroupPatch&) override { return No<core::Group>(); }
  core::Result<core::Queue> UpdateQueue(const std::string&, const core::QueuePatch&) override { return No<core::Queue>(); }
  // Nothing is stored, so Settings() still returns null after this call.
  core::Result<std::shared_ptr<const core::Settings>> UpdateSettings(const core::Context&, const core::Settings&) override { return No<std::shared_ptr<const core::Settings>>(); }
  core::Result<core::Task> UpdateTask(const core::Context&, const core::TaskID&, const core::TaskPatch&) override { return No<core::Task>(); }
  core::Result<core::VerifyResult> VerifyTask(const core::Context&, const core::TaskID&) override { return No<core::VerifyResult>(); }
  // Overrides must match the interface signatures exactly. When an operation is added to one of
  // the base interfaces as a pure virtual, it needs an override here too, or the class becomes
  // abstract and the tests that create it stop compiling.
  core::Result<std::vector<core::TaskFile>> TaskOutputs(const core::TaskID&) override {
    return No<std::vector<core::TaskFile>>();
  }
  // Fails like the others, so a caller that must clear secrets before it goes on sees an error and
  // not a false success.
  core::Result<void> ClearTaskSecrets(const core::Context&, const core::TaskID&) override {
    return No<void>();
  }
};

}  // namespace dovrik::api
