// Completion of a successful run, in its plainest form: the task is marked completed with the
// result's files, name and size, and leaves memory once that is stored.
#include "engine/engine.h"
#include "engine/run.h"

namespace dovrik::engine {

void Engine::CompleteRun(const std::shared_ptr<Entry>& en, const std::shared_ptr<RunCtl>& rc,
                         core::JobResult result) {
  Pass pass{.e = this, .now = Now()};
  {
    std::lock_guard lock(mu_);
    if (en->run != rc) return;
    core::Task& t = *en->t;
    if (!result.files.empty()) t.files = result.files;
    if (!result.name.empty()) t.name = result.name;
    if (result.size > 0) t.size = result.size;
    if (t.size >= 0) t.downloaded = t.size;
    if (auto it = result.checksums.find("sha256"); it != result.checksums.end()) t.sha256 = it->second;
    t.status = core::Status::kCompleted;
    t.phase.clear();
    t.error.reset();
    t.completed_at = pass.now;
    DetachLocked(*en);
    pass.Changed(en);
    pass.events.back().type = core::kEventTaskCompleted;
    term_dirty_ = true;
    stats_.AddCompleted(t.category, HostOf(t.url), pass.now);
  }
  std::vector<PersistItem> items{PersistItem{.en = en, .ver = pass.items.back().ver}};
  pass.Commit(core::Context::Background());
  AfterTerminal(en, items);
}

}  // namespace dovrik::engine
