#include "engine/entry.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/url_password.h"

namespace dovrik::engine {

void DoneSignal::Close() {
  {
    core::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
}

bool DoneSignal::IsClosed() const {
  core::MutexLock lock(mu_);
  return closed_;
}

bool DoneSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  core::MutexLock lock(mu_);
  return cv_.WaitUntil(lock, deadline,
                       [&]() REQUIRES(mu_) {  // the wait calls this with mu_ held again
                         return closed_;
                       });
}

bool WaitDone(const std::vector<std::shared_ptr<DoneSignal>>& done, core::Duration bound) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound);
  for (const auto& d : done) {
    if (!d->WaitUntil(deadline)) return false;
  }
  return true;
}

void RunCtl::Stop(StopReason why) {
  if (reason == StopReason::kNone) {
    reason = why;
  } else if ((why == StopReason::kPause && reason == StopReason::kHold) ||
             why == StopReason::kRestart || why == StopReason::kRemove) {
    reason = why;
  }
  if (cancel) cancel();
  if ((why == StopReason::kRestart || why == StopReason::kRemove) && fcancel) fcancel();
}

std::shared_ptr<const StoredView> ViewOf(const core::Task& task) {
  if (!task.group_id.empty()) {
    return std::make_shared<const StoredView>(StoredView{.status = task.status,
                                                         .queue = task.queue_id,
                                                         .group = task.group_id,
                                                         .downloaded = task.downloaded,
                                                         .size = task.size});
  }
  // A view each of a long history's tasks held was a tenth of the daemon's heap. Few statuses
  // times few queues: the table only grows by a queue's views.
  static core::Mutex mu;
  static std::map<std::pair<core::Status, std::string>, std::shared_ptr<const StoredView>> shared;
  core::MutexLock lock(mu);
  auto& view = shared[{task.status, task.queue_id}];
  if (!view) {
    view = std::make_shared<const StoredView>(
        StoredView{.status = task.status, .queue = task.queue_id});
  }
  return view;
}

Entry::Entry(std::unique_ptr<core::Task> task) : id(task->id), t(std::move(task)) {
  stored.store(ViewOf(*t));
}

void Entry::Touch(core::Time at) {
  Bump();
  t->updated_at = at;
}

void Entry::Bump() {
  ++ver;
  if (changes != nullptr) changes->Raise(*this);
}

void LiveChanges::Raise(Entry& entry) {
  ++count;
  List(entry);
}

void LiveChanges::List(Entry& entry) {
  if (entry.touched) return;
  if (auto self = entry.weak_from_this().lock()) {
    entry.touched = true;
    touched.push_back(std::move(self));
  }
}

std::vector<PersistItem> SnapshotIfDirty(const std::shared_ptr<Entry>& entry) {
  if (entry->ver == entry->flushed) return {};
  entry->flushed = entry->ver;
  std::vector<PersistItem> out;
  out.push_back(PersistItem{.entry = entry, .t = entry->t->Clone(), .ver = entry->ver});
  return out;
}

bool CarriesSecrets(const core::Task& task) {
  return task.has_secrets || !core::IsEmpty(task.secrets.get());
}

void MakePublic(core::Task& task, bool keep_segments) {
  task.has_secrets = CarriesSecrets(task);
  task.secrets.reset();
  core::RedactURLPasswords(&task);
  if (!keep_segments) task.segments.clear();
}

core::Task Public(const core::Task& task, bool keep_segments) {
  core::Task copy = task.Clone();
  MakePublic(copy, keep_segments);
  return copy;
}

void WithLive(core::Task& copy, const Entry& entry) {
  const RunCtl* run = entry.run.get();
  if (run != nullptr && run->meter) {
    copy.speed = run->meter->Rate();
    copy.avg_speed = run->meter->Avg();
    int64_t remaining = copy.size < 0 ? -1 : std::max<int64_t>(0, copy.size - copy.downloaded);
    if (copy.status == core::Status::kSeeding || run->processing || remaining == 0) {
      copy.eta = 0;
    } else if (remaining < 0 || copy.speed <= 0) {
      copy.eta = -1;
    } else {
      copy.eta = (remaining + copy.speed - 1) / copy.speed;
    }
    return;
  }
  copy.speed = 0;
  copy.connections = 0;
  if (copy.status != core::Status::kCompleted && copy.status != core::Status::kFailed) {
    copy.eta = -1;
  }
}

bool RemoveWarning(core::Task& task, std::string_view code) {
  auto it = std::remove(task.warnings.begin(), task.warnings.end(), code);
  if (it == task.warnings.end()) return false;
  task.warnings.erase(it, task.warnings.end());
  return true;
}

bool RunStatus(core::Status status) {
  return status == core::Status::kActive || status == core::Status::kProcessing ||
         status == core::Status::kSeeding;
}

}  // namespace dovrik::engine
