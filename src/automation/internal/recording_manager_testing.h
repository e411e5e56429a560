// An engine double for automation's tests: it keeps a few tasks and queues in memory, records
// every call it receives as one line ("StartQueue q1", "PauseTask t2"), publishes on a real event
// bus, and can hold a call open until the test lets it go, so a test can put the service behind
// its event queue. HoldingManager adds the engine's optional holds. Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/event_bus.h"
#include "core/manager.h"

namespace dovrik::automation {

class RecordingManager : public core::Manager,
                         public core::TaskControl,
                         public core::TaskContents,
                         public core::QueueControl,
                         public core::EngineStatus {
 public:
  core::TaskControl& Tasks() override { return *this; }
  core::TaskContents& Contents() override { return *this; }
  core::QueueControl& Queues() override { return *this; }
  core::EngineStatus& Status() override { return *this; }
  template <class T>
  static core::Result<T> No() {
    return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "not in this double"));
  }

  // The bus, counting subscriptions and keeping the queue of the last one.
  class CountingBus final : public core::EventBus {
   public:
    void Publish(core::Event event) override { bus.Publish(std::move(event)); }
    core::Subscription Subscribe(int64_t buffer) override {
      core::Subscription sub = bus.Subscribe(buffer);
      std::atomic_store(&last, sub.events);
      ++subscriptions;
      return sub;
    }
    std::shared_ptr<core::EventQueue> Last() const { return std::atomic_load(&last); }
    core::Bus bus;
    std::atomic<int> subscriptions{0};

   private:
    std::shared_ptr<core::EventQueue> last;
  };

  void AddTaskState(const core::TaskID& id, core::Status status,
                    std::vector<std::string> tags = {}) {
    std::lock_guard lock(mu_);
    core::Task t;
    t.id = id;
    t.status = status;
    t.tags = std::move(tags);
    tasks_[id] = t;
    order_.push_back(id);
  }
  core::Status StatusOf(const core::TaskID& id) {
    std::lock_guard lock(mu_);
    return tasks_.at(id).status;
  }
  void AddQueue(const std::string& id) {
    std::lock_guard lock(mu_);
    queues_.insert(id);
  }
  // Every call so far, in order.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls so far whose line starts with prefix.
  std::vector<std::string> CallsStarting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& c : Calls()) {
      if (std::string_view(c).starts_with(prefix)) out.push_back(c);
    }
    return out;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  std::vector<core::BatchAddRequest> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // From now on StartQueue waits (after recording itself) until Release.
  void HoldStartQueue() {
    std::lock_guard lock(mu_);
    hold_start_queue_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_start_queue_ = false;
    cv_.notify_all();
  }
  // True once a held StartQueue waits.
  bool Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  void SetStats(core::GlobalStats stats) {
    std::lock_guard lock(mu_);
    stats_ = stats;
  }
  // No history: History fails.
  void SetHistory(std::optional<std::vector<core::DayStats>> history) {
    std::lock_guard lock(mu_);
    history_ = std::move(history);
  }
  void SetTaskStatus(const core::TaskID& id, core::Status status) {
    std::lock_guard lock(mu_);
    tasks_.at(id).status = status;
  }
  void SetQueues(std::vector<core::Queue> queues) {
    std::lock_guard lock(mu_);
    listed_queues_ = std::move(queues);
  }
  void SetBatchErrors(std::vector<core::ItemError> errors) {
    std::lock_guard lock(mu_);
    batch_errors_ = std::move(errors);
  }

  core::Result<core::Task> AddTask(const core::Context&, const core::AddRequest&) override {
    return No<core::Task>();
  }
  core::Result<core::BatchAddResult> AddTasks(const core::Context&,
                                              const core::BatchAddRequest& request) override {
    std::lock_guard lock(mu_);
    Record(fmt::format("AddTasks {}", request.items.size()));
    batches_.push_back(request);
    return core::BatchAddResult{.errors = batch_errors_};
  }
  core::Result<core::BulkActionResult> Bulk(const core::Context&,
                                            const core::BulkActionRequest&) override {
    return No<core::BulkActionResult>();
  }
  core::Result<core::Group> CreateGroup(const core::Group&) override { return No<core::Group>(); }
  core::Result<core::Queue> CreateQueue(const core::Queue&) override { return No<core::Queue>(); }
  core::Result<void> DeleteGroup(const std::string&, bool) override { return No<void>(); }
  core::Result<void> DeleteQueue(const std::string&) override { return No<void>(); }
  core::EventBus& Events() override { return bus_; }
  core::Result<core::Task> GetTask(const core::TaskID& id) override {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return core::Fail(core::ErrTaskNotFound);
    return it->second;
  }
  core::Result<std::vector<core::DayStats>> History(int days) override {
    std::lock_guard lock(mu_);
    Record(fmt::format("History {}", days));
    if (!history_) return No<std::vector<core::DayStats>>();
    return *history_;
  }
  core::EngineInfo Info() override { return {}; }
  core::Result<std::vector<core::Group>> ListGroups() override {
    return No<std::vector<core::Group>>();
  }
  core::Result<std::vector<core::Queue>> ListQueues() override {
    std::lock_guard lock(mu_);
    return listed_queues_;
  }
  core::Result<core::TaskPage> ListTasks(const core::TaskFilter& filter) override {
    std::lock_guard lock(mu_);
    Record("ListTasks");
    core::TaskPage page;
    for (const auto& id : order_) {
      const core::Task& t = tasks_.at(id);
      if (std::find(filter.statuses.begin(), filter.statuses.end(), t.status) !=
          filter.statuses.end()) {
        page.tasks.push_back(t);
      }
    }
    page.total = static_cast<int64_t>(page.tasks.size());
    return page;
  }
  core::Result<std::vector<core::NetworkErrorRecord>> NetworkErrors(int) override {
    return No<std::vector<core::NetworkErrorRecord>>();
  }
  core::Result<void> PauseAll() override {
    std::lock_guard lock(mu_);
    Record("PauseAll");
    for (auto& [id, t] : tasks_) {
      if (Runnable(t.status)) t.status = core::Status::kPaused;
    }
    return {};
  }
  core::Result<void> PauseGroup(const std::string&) override { return No<void>(); }
  core::Result<void> PauseTask(const core::TaskID& id) override {
    std::lock_guard lock(mu_);
    Record("PauseTask " + id);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return core::Fail(core::ErrTaskNotFound);
    it->second.status = core::Status::kPaused;
    return {};
  }
  core::Result<core::ProbeResult> Probe(const core::Context&, const core::ProbeRequest&) override {
    return No<core::ProbeResult>();
  }
  core::Result<void> RemoveTask(const core::TaskID&, const core::RemoveOptions&) override {
    return No<void>();
  }
  core::Result<void> RestartTask(const core::TaskID&) override { return No<void>(); }
  core::Result<void> ResumeAll() override {
    std::lock_guard lock(mu_);
    Record("ResumeAll");
    for (auto& [id, t] : tasks_) {
      bool confirm = std::find(t.tags.begin(), t.tags.end(), "confirm") != t.tags.end();
      if (t.status == core::Status::kPaused && !confirm) t.status = core::Status::kQueued;
    }
    return {};
  }
  core::Result<void> ResumeGroup(const std::string&) override { return No<void>(); }
  core::Result<void> ResumeTask(const core::TaskID& id) override {
    std::lock_guard lock(mu_);
    Record("ResumeTask " + id);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return core::Fail(core::ErrTaskNotFound);
    it->second.status = core::Status::kQueued;
    return {};
  }
  void SetSpeedOverride(std::string_view name, int64_t limit) override {
    std::lock_guard lock(mu_);
    Record(fmt::format("SetSpeedOverride {} {}", name, limit));
  }
  core::Result<void> SetTaskFiles(const core::TaskID&,
                                  const std::vector<core::FileSelection>&) override {
    return No<void>();
  }
  std::shared_ptr<const core::Settings> Settings() override { return nullptr; }
  core::Result<void> StartQueue(const std::string& id) override {
    std::unique_lock lock(mu_);
    Record("StartQueue " + id);
    if (hold_start_queue_) {
      waiting_ = true;
      cv_.wait(lock, [&] { return !hold_start_queue_; });
      waiting_ = false;
    }
    if (!queues_.contains(id)) return core::Fail(core::ErrQueueNotFound);
    return {};
  }
  core::Result<void> StartTask(const core::TaskID& id) override {
    std::lock_guard lock(mu_);
    Record("StartTask " + id);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return core::Fail(core::ErrTaskNotFound);
    it->second.status = core::Status::kActive;
    return {};
  }
  core::GlobalStats Stats() override {
    std::lock_guard lock(mu_);
    Record("Stats");
    return stats_;
  }
  core::Result<void> StopQueue(const std::string& id) override {
    std::lock_guard lock(mu_);
    Record("StopQueue " + id);
    if (!queues_.contains(id)) return core::Fail(core::ErrQueueNotFound);
    return {};
  }
  core::Result<std::vector<core::TaskFile>> TaskFiles(const core::TaskID&) override {
    return No<std::vector<core::TaskFile>>();
  }
  core::Result<std::vector<core::LogEntry>> TaskLog(const core::TaskID&, int) override {
    return No<std::vector<core::LogEntry>>();
  }
  core::Result<core::Group> UpdateGroup(const std::string&, const core::GroupPatch&) override {
    return No<core::Group>();
  }
  core::Result<core::Queue> UpdateQueue(const std::string&, const core::QueuePatch&) override {
    return No<core::Queue>();
  }
  core::Result<std::shared_ptr<const core::Settings>> UpdateSettings(
      const core::Context&, const core::Settings&) override {
    return No<std::shared_ptr<const core::Settings>>();
  }
  core::Result<core::Task> UpdateTask(const core::Context&, const core::TaskID&,
                                      const core::TaskPatch&) override {
    return No<core::Task>();
  }
  core::Result<core::VerifyResult> VerifyTask(const core::Context&, const core::TaskID&) override {
    return No<core::VerifyResult>();
  }
  core::Result<std::vector<core::TaskFile>> TaskOutputs(const core::TaskID&) override {
    return No<std::vector<core::TaskFile>>();
  }
  core::Result<void> ClearTaskSecrets(const core::Context&, const core::TaskID&) override {
    return No<void>();
  }

  CountingBus bus_;

 protected:
  static bool Runnable(core::Status s) {
    return s == core::Status::kActive || s == core::Status::kQueued ||
           s == core::Status::kWaiting || s == core::Status::kScheduled;
  }
  // The caller holds mu_.
  void Record(std::string call) { calls_.push_back(std::move(call)); }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<core::TaskID, core::Task> tasks_;
  std::vector<core::TaskID> order_;
  std::set<std::string> queues_;
  std::vector<std::string> calls_;
  std::vector<core::BatchAddRequest> batches_;
  std::vector<core::ItemError> batch_errors_;
  core::GlobalStats stats_;
  std::optional<std::vector<core::DayStats>> history_;
  std::vector<core::Queue> listed_queues_;
  bool hold_start_queue_ = false;
  bool waiting_ = false;
};

// With the engine's holds, recorded as "SetHold schedule on" and "SetQueueHold q1 schedule off".
class HoldingManager final : public RecordingManager, public core::Holder {
 public:
  core::Result<void> SetHold(core::WaitReason reason, bool active) override {
    std::lock_guard lock(mu_);
    Record(fmt::format("SetHold {} {}", core::ToString(reason), active ? "on" : "off"));
    return {};
  }
  core::Result<void> SetQueueHold(std::string_view queue_id, core::WaitReason reason,
                                  bool active) override {
    std::lock_guard lock(mu_);
    Record(fmt::format("SetQueueHold {} {} {}", queue_id, core::ToString(reason),
                       active ? "on" : "off"));
    return {};
  }
};

}  // namespace dovrik::automation
