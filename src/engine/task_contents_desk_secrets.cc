// Clearing a task's secrets for the privacy routes: its cookies, secret headers, URL passwords and
// any option header whose name marks it sensitive. A transfer under way starts again without them,
// so nothing of the removed data stays in use.
#include <algorithm>

#include "core/errors.h"
#include "engine/internal/scheduler.h"
#include "engine/internal/task_contents_desk.h"
#include "engine/internal/task_entries.h"
#include "engine/task_log_writer.h"
#include "security/redact.h"
#include "store/store.h"

namespace dovrik::engine {

core::Result<void> internal::TaskContentsDesk::ClearTaskSecrets(const core::Context& ctx,
                                                                const core::TaskID& id) {
  return entries_.OnEntry(ctx, id, [&](const std::shared_ptr<Entry>& entry) -> core::Result<void> {
    bool changed = false;
    bool restarted = false;
    PersistItem item;
    core::Event ev;
    {
      core::MutexLock lock(table_.mu());
      core::Task& t = *entry->t;
      const auto& headers = t.options.headers;
      bool sensitive = std::any_of(headers.begin(), headers.end(), [](const auto& kv) {
        return security::IsSensitiveKey(kv.first);
      });
      if (CarriesSecrets(t) || sensitive) {
        changed = true;
        t.secrets.reset();
        t.has_secrets = false;
        if (sensitive) {
          core::StringMap kept;
          for (const auto& [name, value] : headers) {
            if (!security::IsSensitiveKey(name)) kept[name] = value;
          }
          t.options.headers = std::move(kept);
        }
        RemoveWarning(t, "secrets_not_stored");
        if (entry->run && t.status == core::Status::kActive && !entry->run->processing) {
          entry->run->Stop(StopReason::kReconnect);
          restarted = true;
        }
        entry->Touch(clock_.Now());
        item = PersistItem{.entry = entry, .t = t.Clone(), .ver = entry->ver};
        ev.type = core::kEventTaskUpdated;
        ev.task_id = id;
        ev.task = Public(t, false);
      }
    }
    // Nothing in the task itself: a sealed row left behind is removed all the same.
    if (!changed) return store_->Tasks().ClearSecrets(ctx, id);
    std::vector<PersistItem> items;
    items.push_back(std::move(item));
    if (auto r = writer_.Write(ctx, std::move(items)); !r) return r;
    // Saving a task without secrets leaves its sealed row; only this removes it.
    if (auto r = store_->Tasks().ClearSecrets(ctx, id); !r) return r;
    bus_.Publish(std::move(ev));
    if (restarted) logs_.Add(id, "info", "session data cleared: transfer restarted without it");
    scheduler_.Kick();
    return {};
  });
}

}  // namespace dovrik::engine
