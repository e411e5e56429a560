// Changing a task: a patch is validated member by member (the first refusal wins and nothing
// changes), then applied to the live task in one change. A new name or folder of a finished task
// moves its files through the move journal first, so a crash between the move and the stored
// record is settled at the next start; a running transfer takes new limits at once and restarts
// for new connection counts.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "bandwidth/manager.h"
#include "config/manager.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/owned_dirs.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "engine/internal/adding.h"
#include "engine/internal/relocator.h"
#include "engine/internal/scheduler.h"
#include "engine/internal/task_editor.h"
#include "engine/internal/task_entries.h"
#include "engine/scope_exit.h"
#include "engine/url_passwords.h"
#include "engine/validate.h"
#include "engine/warnings.h"
#include "platform/fs.h"
#include "security/safe_path.h"
#include "segfile/part_file.h"
#include "store/store.h"

namespace dovrik::engine {

namespace {

// Bounds one store write: the single write of UpdateTask, or the write of a whole chunk in
// UpdateMany.
constexpr auto kUpdateSaveTimeout = std::chrono::seconds(30);
constexpr int kMaxCycleLevels = 10'000;

// An absent key and a key with an empty value count the same: not set.
bool HasMeta(const core::Task& t, const std::string& key) {
  auto it = t.meta.find(key);
  return it != t.meta.end() && !it->second.empty();
}

core::Error BeingFinalizedError() {
  return core::Annotate(core::ErrInvalidState, "the task is being finalized");
}

// Where the move put the output, and the folders it now owns.
void TakeMovedFiles(core::Task& t, const core::Task& moved) {
  // The plan has already set the name and folder, so this takes just what the move alone knows.
  // When the move reports no owned folders, the task's earlier list stays as it was.
  t.path = moved.path;
  t.files = moved.files;
  auto owned = moved.meta.find(core::meta::kOwnedDirs);
  if (owned != moved.meta.end() && !owned->second.empty()) {
    t.meta[core::meta::kOwnedDirs] = owned->second;
  }
}

// The patched headers and cookies in the secrets, and the url passwords sealed again; whether
// the task's stored secrets are to be cleared.
bool UpdateSecrets(core::Task& t, const core::TaskPatch& patch, const core::StringMap& secret_hdrs,
                   const std::string& cookies, bool had_secrets, bool cipher) {
  // Tells the caller that secrets held before are gone, so that UpdateTask clears the stored ones.
  // Both steps below may set it, and the second can take back what the first said.
  bool emptied = false;
  if (patch.headers || patch.cookies) {
    // Works on a copy and swaps the pointer, so another holder of the old secrets object never
    // sees it change. The copy also keeps the part the patch leaves out: a patch with cookies
    // alone keeps the private headers.
    auto secrets =
        std::make_shared<core::TaskSecrets>(t.secrets ? *t.secrets : core::TaskSecrets{});
    if (patch.headers) {
      // The patched headers replace the private ones as a whole; a header missing from the patch
      // is dropped, apart from the Referer carried over below.
      core::StringMap headers = secret_hdrs;
      // A referer kept private at admission is no header the client sees, so it cannot resend it.
      if (t.secrets) {
        auto ref = t.secrets->headers.find("Referer");
        if (ref != t.secrets->headers.end() && !headers.contains("Referer")) {
          headers["Referer"] = ref->second;
        }
      }
      secrets->headers = std::move(headers);
    }
    if (patch.cookies) secrets->cookies = cookies;
    if (core::IsEmpty(secrets.get())) {
      t.secrets.reset();
      t.has_secrets = false;
      emptied = had_secrets;
    } else {
      t.secrets = std::move(secrets);
      t.has_secrets = true;
      if (!cipher) AddWarning(t, "secrets_not_stored");
    }
  }
  if (patch.url || patch.mirrors || patch.headers || patch.cookies) {
    // Taken after the header and cookie step, not at the start. Example: a patch removes the last
    // cookie and gives a url with a password. The first step resets the secrets and sets emptied,
    // before is true here, sealing fills the secrets again, and emptied goes back to false so the
    // stored secrets are not cleared.
    bool before = core::IsEmpty(t.secrets.get());
    SealURLPasswords(t);
    if (!core::IsEmpty(t.secrets.get())) {
      t.has_secrets = true;
      emptied = false;
      if (before && !cipher) AddWarning(t, "secrets_not_stored");
    } else if (!before) {
      t.secrets.reset();
      t.has_secrets = false;
      emptied = true;
    }
  }
  return emptied;
}

// A start time in the future schedules the task; clearing it queues a scheduled one.
void ScheduleAgain(core::Task& t, const std::optional<core::Time>& sched, core::Time now) {
  // A start time already past matches neither branch: with now at 10:05, a time of 10:00 is stored
  // by ApplyPlan but leaves the status alone. A finished task is not scheduled again either.
  if (sched && *sched > now && !core::IsTerminal(t.status)) {
    t.status = core::Status::kScheduled;
    t.wait_reason = core::WaitReason::kNone;
  } else if (!sched && t.status == core::Status::kScheduled) {
    t.status = core::Status::kQueued;
    t.wait_reason = core::WaitReason::kNone;
  }
}

// The running transfer follows the patch: its limiter learns the new limit, priority and queue,
// and changed connection counts restart it; whether it was restarted.
bool AdjustRun(RunCtl& run, const core::TaskID& id, const core::Task& t, const core::Task& old,
               const core::TaskPatch& patch) REQUIRES(live_lock) {
  // Reads the new values from t, so ApplyPlan must have run before. The limiter gets a full
  // TaskInfo, including the values the patch did not touch.
  if (run.limiter && (patch.speed_limit || patch.priority || patch.queue_id)) {
    // A limiter of another type, or a handle that holds nothing, is passed over.
    if (auto* h = dynamic_cast<bandwidth::TaskLimiterHandle*>(run.limiter.get()); h && h->get()) {
      h->get()->Update(bandwidth::TaskInfo{.task_id = id,
                                           .host = run.host,
                                           .queue_id = t.queue_id,
                                           .source = t.source,
                                           .priority = t.priority,
                                           .limit = t.options.speed_limit});
    }
  }
  // Compared with the values from before the patch, so sending the same count again costs no
  // restart: 8 to 8 leaves the transfer running, 8 to 16 stops it for a reconnect.
  bool counts = (patch.connections && *patch.connections != old.options.connections) ||
                (patch.max_connections && *patch.max_connections != old.options.max_connections);
  // A run that is not active, or is already processing its output, is not interrupted; the new
  // counts are just kept in the task's options.
  if (counts && t.status == core::Status::kActive && !run.processing) {
    run.Stop(StopReason::kReconnect);
    return true;
  }
  return false;
}

// Cannot refuse anything: every check belongs in PlanPatch, so a patch is applied whole or not at
// all. Callers hold the table mutex. Members the patch lacks hold defaults in the plan, hence the
// test before each assignment.
void ApplyPlan(core::Task& t, const internal::PatchPlan& plan) {
  const core::TaskPatch& p = plan.p;
  if (p.name) {
    t.name = plan.name;
    // A name the user gave outlives the names the downloader reports.
    t.meta[core::meta::kNameLocked] = "1";
  }
  if (p.dir) t.dir = plan.dir;
  if (p.url) t.url = plan.url;
  if (p.mirrors) t.mirrors = plan.mirrors;
  if (p.priority) t.priority = *p.priority;
  if (p.queue_id) t.queue_id = plan.queue_id;
  if (p.group_id) t.group_id = plan.group_id;
  if (p.category) t.category = plan.category;
  if (p.tags) t.tags = plan.tags;
  if (p.favorite) t.favorite = *p.favorite;
  if (p.archived) t.archived = *p.archived;
  if (p.depends_on) {
    t.depends_on = plan.deps;
    // With its last dependency taken away, a task waiting for dependencies goes back to the queue.
    // A task waiting for another reason keeps its status.
    if (plan.deps.empty() && t.status == core::Status::kWaiting &&
        t.wait_reason == core::WaitReason::kDependencies) {
      t.status = core::Status::kQueued;
      t.wait_reason = core::WaitReason::kNone;
    }
  }
  // An empty plan.sched is meaningful here: it clears the start time.
  if (plan.sched_set) t.scheduled_at = plan.sched;
  // Assigned without a test because PlanPatch started from a clone of the task's options, so
  // unpatched ones come back unchanged.
  t.options = plan.options;
}

}  // namespace

// Steps in order: lock the id, plan against a snapshot, move files if needed, change the live task
// under the table mutex, write it, then drop the journal, clear secrets and publish. A refusal
// before the locked change leaves the task's members as they were; a failed write after it returns
// an error with the change still in memory.
core::Result<core::Task> internal::TaskEditor::UpdateTask(const core::Context& ctx,
                                                          const core::TaskID& id,
                                                          const core::TaskPatch& patch) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  // Held until return, which keeps the snapshot and the plan made from it current for callers that
  // take the same id lock, though the table mutex is let go in between. Being declared first, it
  // is released last, after the guards below have run.
  ScopeExit unlock(table_.id_locks().Lock(id));
  auto loaded = entries_.LoadEntry(ctx, id);
  if (!loaded) return core::Fail(loaded.error());
  std::shared_ptr<Entry> entry = *loaded;
  ScopeExit retire([&] { entries_.RetireIfTerminal(entry); });

  core::Task old;
  bool had_run;
  {
    core::MutexLock lock(table_.mu());
    // Planning and moving read this clone, so the table mutex is not held during store queries or
    // file work.
    old = entry->t->Clone();
    had_run = entry->run != nullptr;
  }
  auto plan = PlanPatch(ctx, old, patch);
  if (!plan) return core::Fail(plan.error());

  // Compares the cleaned values, so a patch that repeats the present name or folder moves nothing.
  bool relocating = (patch.name && plan->name != old.name) || (patch.dir && plan->dir != old.dir);
  core::Context cur = ctx;
  std::optional<core::Task> moved;
  bool busy = false;
  // Covers the early returns after the task was marked busy; the normal path clears the mark
  // itself under the mutex.
  ScopeExit unbusy([&] {
    if (busy) entries_.SetBusy(entry, false);
  });
  core::CancelFunc release_move;
  ScopeExit end_move([&] {
    if (release_move) release_move();
  });
  if (relocating) {
    // Refused before anything is marked busy or moved, so the client can pause and send the same
    // patch again.
    if (old.kind == core::Kind::kTorrent && had_run) {
      return core::Fail(
          core::InvalidError("dir", "pause the torrent before changing its name or directory"));
    }
    if (entries_.Finalizing(entry) || (had_run && HasMeta(old, core::meta::kPlaced))) {
      return core::Fail(BeingFinalizedError());
    }
    entries_.SetBusy(entry, true);
    busy = true;
    // A client that goes away does not cut the move short; shutdown does.
    auto [mctx, release] = relocator_.MoveContext(ctx);
    // Kept until the function returns, because the later store calls still run under the move's
    // context.
    release_move = release;
    auto m = relocator_.MoveOutput(mctx, old, patch.name ? std::optional(plan->name) : std::nullopt,
                                      patch.dir ? std::optional(plan->dir) : std::nullopt);
    if (!m) return core::Fail(m.error());
    moved = std::move(*m);
    // Once files have moved, the record has to follow, so the writes below no longer depend on the
    // client's context. Without a move they keep it.
    if (moved) cur = mctx;
  }

  bool cipher = store_->HasCipher();
  bool emptied = false;
  bool reconnect = false;
  PersistItem item;
  core::Task answer;
  core::Event ev;
  {
    core::MutexLock lock(table_.mu());
    // The mutex was free during planning and the move attempt, so a run may have begun processing
    // since the first check. With nothing moved, refusing here still leaves the task unchanged.
    if (relocating && !moved && entry->run && entry->run->processing)
      return core::Fail(BeingFinalizedError());
    core::Task& t = *entry->t;
    // Read before ApplyPlan replaces the url and mirrors, since it must describe the task as it
    // was.
    bool had_secrets = CarriesSecrets(t);
    ApplyPlan(t, *plan);
    if (ctx.ForRemoteCaller() && (patch.url || patch.mirrors)) {
      t.meta[core::meta::kRemoteCaller] = "1";
    }
    if (ctx.ForRemoteCaller() && (patch.name || patch.dir)) t.meta[core::meta::kRemoteNamed] = "1";
    if (moved) TakeMovedFiles(t, *moved);
    emptied = UpdateSecrets(t, patch, plan->secret_hdrs, plan->cookies, had_secrets, cipher);
    core::Time now = clock_.Now();
    // A task with a run keeps its status; the new start time is stored all the same.
    if (plan->sched_set && !entry->run) ScheduleAgain(t, plan->sched, now);
    if (patch.depends_on) {
      scheduler_.DepsChangedLocked();
    }
    if (entry->run) reconnect = AdjustRun(*entry->run, id, t, old, patch);
    // Cleared in the same locked step as the patch, so the changed task is never seen as still
    // busy.
    entry->busy = false;
    entry->Touch(now);
    // The copy and the version are taken together after Touch, so the writer gets a version that
    // matches the contents.
    item = PersistItem{.entry = entry, .t = t.Clone(), .ver = entry->ver};
    answer = Public(t, true);
    ev.type = core::kEventTaskUpdated;
    ev.task_id = id;
    ev.task = Public(t, false);
  }

  {
    auto [sctx, cancel] = core::WithTimeout(cur, kUpdateSaveTimeout);
    ScopeExit end(cancel);
    std::vector<PersistItem> items;
    items.push_back(std::move(item));
    // Unsaved after a move, the journal stays: the next start settles the task's path.
    if (auto r = writer_.Write(sctx, std::move(items)); !r) return core::Fail(r.error());
  }
  // Must follow the successful write: dropped earlier, a crash would leave a record with the old
  // path and no journal to settle it.
  if (moved) relocator_.Journal().Drop(id);
  // Comes after the write, so a failure here is reported although the patch itself is already
  // stored.
  if (emptied) {
    if (auto r = store_->Tasks().ClearSecrets(cur, id); !r) return core::Fail(r.error());
  }
  bus_.Publish(std::move(ev));
  if (reconnect) logs_.Add(id, "info", "connections changed: transfer restarted");
  scheduler_.Kick();
  return answer;
}

// Works in chunks, each planned, changed in memory, written once and then reported. One id's
// refusal does not stop the others, and done is called once for each list entry.
void internal::TaskEditor::UpdateMany(
    const core::Context& ctx, const std::vector<core::TaskID>& ids, const core::TaskPatch& patch,
    const std::function<void(const core::TaskID&, const core::Result<void>&)>& done) {
  // One transaction a task made 100,000 of them take half a minute; the locks of a chunk are
  // held for a few tens of milliseconds.
  constexpr size_t kChunk = 500;
  // With 1,200 ids the chunks are 500, 500 and 200; std::min keeps the last one inside the list.
  for (size_t from = 0; from < ids.size(); from += kChunk) {
    std::vector<core::TaskID> chunk(
        ids.begin() + static_cast<ptrdiff_t>(from),
        ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), from + kChunk)));
    // Asked again for each chunk: when the engine closes midway, the remaining ids get the error
    // while finished chunks stand.
    if (auto r = check_open_(); !r) {
      for (const auto& id : chunk) done(id, r);
      continue;
    }
    std::vector<KeyedMutex::Unlock> held;
    // Called by hand before the results are reported and again by the guard; clearing the list
    // makes the second call do nothing.
    auto release = [&] {
      for (auto& u : held) u();
      held.clear();
    };
    ScopeExit unlock(release);
    std::vector<std::shared_ptr<Entry>> changed;
    std::vector<PersistItem> items;
    std::vector<core::Event> events;
    // Each id's outcome in order: empty until the write, for the ids changed in memory.
    std::vector<std::pair<core::TaskID, std::optional<core::Result<void>>>> outcomes;
    for (const auto& id : chunk) {
      // Cancellation stops further changes, but ids of this chunk already changed in memory are
      // still written below.
      if (ctx.IsDone()) {
        outcomes.emplace_back(id, core::Fail(core::Errorf("canceled")));
        continue;
      }
      held.push_back(table_.id_locks().Lock(id));
      auto loaded = entries_.LoadEntry(ctx, id);
      if (!loaded) {
        outcomes.emplace_back(id, core::Fail(loaded.error()));
        continue;
      }
      std::shared_ptr<Entry> entry = *loaded;
      core::Task old;
      {
        core::MutexLock lock(table_.mu());
        old = entry->t->Clone();
      }
      auto plan = PlanPatch(ctx, old, patch);
      if (!plan) {
        entries_.RetireIfTerminal(entry);
        outcomes.emplace_back(id, core::Fail(plan.error()));
        continue;
      }
      // Taken after planning, which locks the same mutex itself for queue and dependency checks,
      // and held to the end of this pass through the loop.
      core::MutexLock lock(table_.mu());
      core::Task& t = *entry->t;
      ApplyPlan(t, *plan);
      if (entry->run) (void)AdjustRun(*entry->run, id, t, old, patch);
      entry->Touch(clock_.Now());
      items.push_back(PersistItem{.entry = entry, .t = t.Clone(), .ver = entry->ver});
      entry->flushed = entry->ver;  // written below, not copied again by the next flush
      core::Event ev;
      ev.type = core::kEventTaskUpdated;
      ev.task_id = id;
      ev.task = Public(t, false);
      events.push_back(std::move(ev));
      changed.push_back(entry);
      outcomes.emplace_back(id, std::nullopt);
    }
    core::Result<void> written;
    if (!items.empty()) {
      // The caller's cancellation is cut off here, because the live tasks already carry the
      // change; the timeout alone limits the write.
      auto [sctx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), kUpdateSaveTimeout);
      ScopeExit end(cancel);
      written = persist_.PersistOrRetry(sctx, std::move(items));
    }
    if (written) {
      for (auto& ev : events) bus_.Publish(std::move(ev));
    }
    // Done while the id locks are still held, so no other holder of an id can come between.
    for (const auto& entry : changed) entries_.RetireIfTerminal(entry);
    release();
    if (!changed.empty()) scheduler_.Kick();
    // Runs after the locks are released, so a callback may use these tasks again. Ids without an
    // outcome of their own share the chunk's write result: if it fails, all of them get that
    // error.
    for (auto& [id, outcome] : outcomes) done(id, outcome ? *outcome : written);
  }
}

// Changes nothing in the task: it cleans and checks each member into a plan and returns the first
// error. Both UpdateTask and UpdateMany call it with the id lock held and the table mutex free.
core::Result<internal::PatchPlan> internal::TaskEditor::PlanPatch(const core::Context& ctx,
                                                                  const core::Task& old,
                                                                  const core::TaskPatch& patch) {
  PatchPlan plan;
  plan.p = patch;
  // Patched options are laid over a full clone, so ValidateOptions below judges the combination of
  // old and new values rather than the patch alone.
  plan.options = old.options.Clone();
  auto settings = cfg_.Current();
  const core::Settings& s = *settings;

  if (patch.name) {
    if (core::TrimSpace(*patch.name).empty()) {
      return core::Fail(core::InvalidError("name", "the name cannot be empty"));
    }
    plan.name = security::SanitizeFilename(*patch.name,
                                           static_cast<int>(s.security.max_filename_length));
    // The joined path is not kept; the join just tests that the cleaned name stays inside the
    // folder.
    if (!security::SafeJoin(old.dir, plan.name)) {
      return core::Fail(core::InvalidError("name", "unsafe file name"));
    }
  }
  if (patch.dir) {
    auto dir = ValidDir("dir", *patch.dir);
    if (!dir) return core::Fail(dir.error());
    plan.dir = std::move(*dir);
  }
  if (patch.url) {
    auto url = ValidateURLField("url", *patch.url, hooks_.SchemesFor(s, {*patch.url}));
    if (!url) return core::Fail(url.error());
    plan.url = std::move(*url);
  }
  if (patch.mirrors) {
    // Checked against the url the task will have: the new one if the patch brings it, otherwise
    // the present one.
    auto mirrors = CleanMirrors(*patch.mirrors, patch.url ? plan.url : old.url,
                                hooks_.SchemesFor(s, *patch.mirrors));
    if (!mirrors) return core::Fail(mirrors.error());
    plan.mirrors = std::move(*mirrors);
  }
  if (auto checked = core::CheckPriority("priority", patch.priority); !checked) {
    return core::Fail(checked.error());
  }
  if (patch.queue_id) {
    plan.queue_id = std::string(core::TrimSpace(*patch.queue_id));
    // Loaded before the mutex is taken, as the lookup below needs the mutex held. Unlike a group,
    // a queue cannot be empty.
    if (auto r = book_.EnsureLoaded(ctx); !r) return core::Fail(r.error());
    core::MutexLock lock(table_.mu());
    if (plan.queue_id.empty() || book_.FindLocked(plan.queue_id) == nullptr) {
      return core::Fail(core::Annotate(core::ErrQueueNotFound, plan.queue_id));
    }
  }
  if (patch.group_id) {
    plan.group_id = std::string(core::TrimSpace(*patch.group_id));
    // An empty group id takes the task out of its group, so there is nothing to look up.
    if (!plan.group_id.empty()) {
      if (auto g = store_->Queues().GetGroup(ctx, plan.group_id); !g) return core::Fail(g.error());
    }
  }
  if (patch.category) {
    auto category = CleanName("category", *patch.category, kMaxCategory);
    if (!category) return core::Fail(category.error());
    plan.category = std::move(*category);
    // An empty category asks for one to be worked out from the task's present name and its
    // recorded content type, if there is one.
    if (plan.category.empty()) {
      auto ct = old.meta.find(core::meta::kContentType);
      plan.category = core::CategoryFor(old.name, ct == old.meta.end() ? "" : ct->second,
                                        s.organize.categories);
    }
  }
  if (patch.tags) {
    auto tags = CleanTags(*patch.tags);
    if (!tags) return core::Fail(tags.error());
    plan.tags = std::move(*tags);
  }
  if (patch.speed_limit) {
    if (*patch.speed_limit < 0)
      return core::Fail(core::InvalidError("speedLimit", "must not be negative"));
    plan.options.speed_limit = *patch.speed_limit;
  }
  if (patch.connections) plan.options.connections = *patch.connections;
  if (patch.max_connections) plan.options.max_connections = *patch.max_connections;
  if (patch.credential_id) plan.options.credential_id = *patch.credential_id;
  if (patch.checksum) plan.options.checksum = *patch.checksum;
  if (patch.post_actions) plan.options.post_actions = *patch.post_actions;
  if (patch.media) plan.options.media = *patch.media;
  if (patch.torrent) plan.options.torrent = *patch.torrent;
  if (patch.headers) {
    auto split = SplitHeaders("headers", {&*patch.headers});
    if (!split) return core::Fail(split.error());
    // Copied first, because the ordinary headers are moved into the options two lines on. The
    // sensitive ones stay out of the options and reach the task through UpdateSecrets.
    plan.headers = split->ordinary;
    plan.secret_hdrs = std::move(split->sensitive);
    plan.options.headers = std::move(split->ordinary);
  }
  if (auto r = ValidateOptions(plan.options); !r) return core::Fail(r.error());
  // A new url also needs the check, since the credential the task already has must be accepted for
  // that address.
  if (patch.credential_id || patch.url) {
    if (auto r = adding_.CheckCredential(ctx, "credentialId", plan.options.credential_id,
                                              patch.url ? plan.url : old.url);
        !r) {
      return core::Fail(r.error());
    }
  }
  if (patch.cookies) {
    auto cookies = CleanCookies(*patch.cookies);
    if (!cookies) return core::Fail(cookies.error());
    plan.cookies = std::move(*cookies);
  }
  if (patch.scheduled_at) {
    // Set even for empty text, which tells "clear the start time" (sched_set true, sched empty)
    // from "not in the patch" (sched_set false).
    plan.sched_set = true;
    std::string_view text = core::TrimSpace(*patch.scheduled_at);
    if (!text.empty()) {
      auto at = core::ParseRFC3339(text);
      if (!at)
        return core::Fail(core::InvalidError("scheduledAt", "must be an RFC 3339 time or empty"));
      plan.sched = *at;
    }
  }
  if (patch.depends_on) {
    auto deps = CleanDeps(*patch.depends_on, old.id);
    if (!deps) return core::Fail(deps.error());
    plan.deps = std::move(*deps);
    if (auto r = adding_.DepsCompleted(ctx, plan.deps, {}); !r) return core::Fail(r.error());
    if (auto r = CheckCycle(ctx, old.id, plan.deps); !r) return core::Fail(r.error());
  }
  return plan;
}

// Walks the dependencies level by level and refuses when it meets the task itself. Example: B
// depends on A and a patch makes A depend on B. The first level is B, its dependencies give A as
// the next level, and A equals id.
core::Result<void> internal::TaskEditor::CheckCycle(const core::Context& ctx,
                                                    const core::TaskID& id,
                                                    const std::vector<core::TaskID>& deps) {
  std::vector<core::TaskID> level = deps;
  std::set<core::TaskID> visited;
  // The visited set already ends the walk on any loop that does not contain id; the level limit
  // bounds very long chains, and what lies beyond it is not examined.
  for (int depth = 0; depth < kMaxCycleLevels && !level.empty(); ++depth) {
    std::vector<core::TaskID> next;
    std::vector<core::TaskID> aside;
    {
      core::MutexLock lock(table_.mu());
      for (const auto& dep : level) {
        if (dep == id)
          return core::Fail(core::InvalidError("dependsOn", "dependency cycle through {}", dep));
        if (!visited.insert(dep).second) continue;
        // Tasks in the table are read there, as their dependencies may be newer than the stored
        // ones. The rest are set aside and fetched with one query per level, after the mutex is
        // released.
        if (auto it = table_.tasks().find(dep); it != table_.tasks().end()) {
          const auto& more = it->second->t->depends_on;
          next.insert(next.end(), more.begin(), more.end());
        } else {
          aside.push_back(dep);
        }
      }
    }
    if (!aside.empty()) {
      core::TaskFilter f;
      f.ids = aside;
      auto page = store_->Tasks().ListTasks(ctx, f);
      if (!page) return core::Fail(page.error());
      // An id the store does not return adds nothing, so the walk simply ends there.
      for (const auto& t : page->tasks)
        next.insert(next.end(), t.depends_on.begin(), t.depends_on.end());
    }
    level = std::move(next);
  }
  return {};
}

}  // namespace dovrik::engine
