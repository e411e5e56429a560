// Groups: tasks added together, watched and managed as one. The store keeps the records and sums
// its task rows; the live tasks are laid over those sums on every read. Changes are serialized
// with the queue changes by the queue book's changes_mu_.
#include <fmt/format.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "engine/internal/queue_book.h"
#include "engine/validate.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr auto kGroupOpTimeout = std::chrono::seconds(30);
constexpr size_t kMaxGroupName = 256;
constexpr size_t kMaxNamingTemplate = 512;
// Caps the page GroupTaskIDs asks for, so a larger group yields at most 100,000 ids in one call.
constexpr int64_t kMaxGroupTasks = 100'000;

// The context hangs off Background, not off a caller, so only the timeout or the returned cancel
// ends it. Callers run cancel on each way out, early errors included.
std::pair<core::Context, core::CancelFunc> GroupOpContext() {
  return core::WithTimeout(core::Context::Background(), kGroupOpTimeout);
}

bool CountsActive(core::Status s) {
  return s == core::Status::kActive || s == core::Status::kProcessing ||
         s == core::Status::kSeeding;
}

// Adds (sign 1) or takes away (sign -1) one task's share of a group's totals.
void AddShare(core::Group& g, core::Status status, int64_t downloaded, int64_t size, int sign) {
  g.total += sign;
  if (CountsActive(status)) g.active += sign;
  if (status == core::Status::kFailed) g.failed += sign;
  if (status == core::Status::kCompleted) g.completed += sign;
  g.downloaded += sign * downloaded;
  // A size of zero or below adds nothing, and the same test guards both signs, so a share taken
  // away equals the one added: size 500 gives +500 then -500, size -1 gives 0 both times.
  if (size > 0) g.size += sign * size;
}

}  // namespace

internal::GroupBook::GroupBook(QueueBook& queues, const BookParts& parts)
    : queues_(queues),
      table_(parts.table),
      writer_(parts.writer),
      persist_(parts.persist),
      bus_(parts.bus),
      store_(parts.store),
      clock_(parts.clock),
      check_open_(parts.check_open),
      calls_(parts.calls) {}

// Cleans g in place and stops at the first bad field, so a failed call can leave g half cleaned;
// callers pass their own copy and drop it on error. It locks table_.mu() itself, so the caller
// must not hold that lock.
core::Result<void> internal::GroupBook::ValidateGroup(core::Group& g) const {
  auto name = CleanName("name", g.name, kMaxGroupName);
  if (!name) return core::Fail(name.error());
  if (name->empty()) return core::Fail(core::InvalidError("name", "a group name is required"));
  g.name = std::move(*name);
  auto dir = CleanRecordDir(g.dir);
  if (!dir) return core::Fail(dir.error());
  g.dir = std::move(*dir);
  g.queue_id = std::string(core::TrimSpace(g.queue_id));
  if (!g.queue_id.empty()) {
    core::MutexLock lock(table_.mu());
    if (queues_.FindLocked(g.queue_id) == nullptr) {
      return core::Fail(core::Annotate(core::ErrQueueNotFound, g.queue_id));
    }
  }
  auto naming = CleanText("namingTemplate", g.naming_template, kMaxNamingTemplate);
  if (!naming) return core::Fail(naming.error());
  g.naming_template = std::move(*naming);
  return {};
}

// Turns stored sums into current ones: each live task first loses the share its stored view gave,
// then adds its present one. A task stored at 100 bytes and now at 400 moves downloaded by -100 +
// 400 = +300, while total stays put at -1 + 1. The caller holds persist_mu, or the views could
// move on from the sums just read.
void internal::GroupBook::OverlayGroups(std::vector<core::Group>& groups) {
  std::map<std::string, core::Group*> at;
  for (auto& g : groups) at[g.id] = &g;
  core::MutexLock lock(table_.mu());
  for (const auto& [id, entry] : table_.tasks()) {
    // A task without a stored view has nothing in the sums to take away. The view's group is
    // looked up apart from the live one: a task moved from A to B leaves A here and joins B below.
    if (auto view = entry->stored.load(); view && !view->group.empty()) {
      if (auto it = at.find(view->group); it != at.end()) {
        AddShare(*it->second, view->status, view->downloaded, view->size, -1);
      }
    }
    const core::Task& t = *entry->t;
    if (t.group_id.empty()) continue;
    if (auto it = at.find(t.group_id); it != at.end()) {
      AddShare(*it->second, t.status, t.downloaded, t.size, 1);
    }
  }
}

core::Result<std::vector<core::Group>> internal::GroupBook::ListGroups() {
  auto [ctx, cancel] = GroupOpContext();
  // Held from the store read through the overlay. A task row written in between would change a
  // stored view after the sums were taken, and the overlay would subtract a share they do not
  // contain.
  core::MutexLock persist(writer_.persist_mu());
  auto groups = store_.Queues().ListGroups(ctx);
  cancel();
  if (!groups) return core::Fail(groups.error());
  OverlayGroups(*groups);
  return std::move(*groups);
}

// Locks persist_mu and, inside the overlay, table_.mu(). CreateGroup and UpdateGroup call it with
// changes_mu held, which fixes the order: changes_mu, persist_mu, table mu.
core::Result<core::Group> internal::GroupBook::GroupWithTotals(const core::Context& ctx,
                                                               const std::string& id) {
  core::MutexLock persist(writer_.persist_mu());
  auto g = store_.Queues().GetGroup(ctx, id);
  if (!g) return core::Fail(g.error());
  std::vector<core::Group> one{std::move(*g)};
  OverlayGroups(one);
  return std::move(one.front());
}

core::Result<std::vector<core::TaskID>> internal::GroupBook::GroupTaskIDs(
    const core::Context& ctx, const std::string& id, std::vector<core::Status> statuses) {
  core::TaskFilter filter;
  filter.group_id = id;
  filter.statuses = std::move(statuses);
  filter.limit = kMaxGroupTasks;
  auto page = store_.Tasks().ListTasks(ctx, filter);
  if (!page) return core::Fail(page.error());
  std::vector<core::TaskID> ids;
  ids.reserve(page->tasks.size());
  for (const auto& t : page->tasks) ids.push_back(t.id);
  return ids;
}

void internal::GroupBook::PublishGroup(const core::Group& group) {
  core::Event ev;
  ev.type = core::kEventGroupUpdated;
  ev.data = std::make_shared<const core::Json>(core::ToJson(group));
  bus_.Publish(std::move(ev));
}

core::Result<core::Group> internal::GroupBook::CreateGroup(const core::Group& group) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  auto [ctx, cancel] = GroupOpContext();
  // ValidateGroup looks queue_id up among the queues in memory, so they have to be loaded first.
  if (auto r = queues_.EnsureLoaded(ctx); !r) {
    cancel();
    return core::Fail(r.error());
  }
  core::Group g = group;
  auto id = SettleRecordID(g.id);
  if (!id) {
    cancel();
    return core::Fail(id.error());
  }
  g.id = std::move(*id);
  if (auto r = ValidateGroup(g); !r) {
    cancel();
    return core::Fail(r.error());
  }
  // Held from the existence check to the save, so two creates with one id cannot both find it
  // free.
  core::MutexLock changes(queues_.changes_mu());
  auto existing = store_.Queues().GetGroup(ctx, g.id);
  if (existing) {
    cancel();
    return core::Fail(
        core::Annotate(core::ErrConflict, fmt::format("group {} already exists", g.id)));
  }
  // Only a not-found answer shows that the id is free; after another read error, saving could
  // overwrite a group that exists.
  if (!core::Is(existing.error(), core::ErrGroupNotFound)) {
    cancel();
    return core::Fail(existing.error());
  }
  g.created_at = clock_.Now();
  g.total = g.completed = g.active = g.failed = g.size = g.downloaded = 0;
  auto saved = store_.Queues().SaveGroup(ctx, g);
  if (!saved) {
    cancel();
    return core::Fail(saved.error());
  }
  auto with = GroupWithTotals(ctx, g.id);
  cancel();
  // The group was saved: its answer does not depend on reading the totals back.
  core::Group out = with ? std::move(*with) : g;
  PublishGroup(out);
  return out;
}

core::Result<core::Group> internal::GroupBook::UpdateGroup(const std::string& id,
                                                           const core::GroupPatch& patch) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  auto [ctx, cancel] = GroupOpContext();
  if (auto r = queues_.EnsureLoaded(ctx); !r) {
    cancel();
    return core::Fail(r.error());
  }
  // Covers read, patch and save, so a concurrent patch of another field is not lost.
  core::MutexLock changes(queues_.changes_mu());
  auto stored = store_.Queues().GetGroup(ctx, id);
  if (!stored) {
    cancel();
    return core::Fail(stored.error());
  }
  core::Group g = std::move(*stored);
  if (patch.name) g.name = *patch.name;
  if (patch.dir) g.dir = *patch.dir;
  if (patch.queue_id) g.queue_id = *patch.queue_id;
  if (patch.naming_template) g.naming_template = *patch.naming_template;
  g.id = id;
  if (auto r = ValidateGroup(g); !r) {
    cancel();
    return core::Fail(r.error());
  }
  auto saved = store_.Queues().SaveGroup(ctx, g);
  if (!saved) {
    cancel();
    return core::Fail(saved.error());
  }
  auto with = GroupWithTotals(ctx, id);
  cancel();
  // If the totals cannot be read back, the answer keeps those loaded before the patch, without the
  // live overlay.
  core::Group out = with ? std::move(*with) : g;
  PublishGroup(out);
  return out;
}

core::Result<void> internal::GroupBook::DeleteGroup(const std::string& id, bool remove_tasks) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  auto [ctx, cancel] = GroupOpContext();
  if (auto g = store_.Queues().GetGroup(ctx, id); !g) {
    cancel();
    return core::Fail(g.error());
  }
  // Runs before changes_mu is taken, and its failure ends the call with the group record still in
  // place.
  if (remove_tasks) {
    auto removed = RemoveGroupTasks(ctx, id);
    if (!removed) {
      cancel();
      return removed;
    }
  }
  core::MutexLock changes(queues_.changes_mu());
  auto deleted = store_.Queues().DeleteGroup(ctx, id);
  if (!deleted) {
    cancel();
    return core::Fail(deleted.error());
  }
  internal::ChangeBatch pass = persist_.Batch(clock_.Now());
  {
    // The store detached the rows in its transaction; the stored views follow it.
    core::MutexLock persist(writer_.persist_mu());
    core::MutexLock lock(table_.mu());
    for (auto& [task_id, entry] : table_.tasks()) {
      if (auto view = entry->stored.load(); view && view->group == id) {
        // The view is copied and swapped, not edited, since a reader may still hold the pointer it
        // loaded.
        auto left = std::make_shared<StoredView>(*view);
        left->group.clear();
        entry->stored.store(std::move(left));
      }
      // Stored view and live task are tested separately: a task stored in this group may have
      // moved elsewhere in memory, and then only its view is cleared.
      if (entry->t->group_id != id) continue;
      entry->t->group_id.clear();
      pass.Changed(entry);
    }
  }
  pass.Commit(ctx);
  cancel();
  core::Event ev;
  ev.type = core::kEventGroupRemoved;
  ev.data = core::RemovedData(id);
  bus_.Publish(std::move(ev));
  return {};
}

}  // namespace dovrik::engine
