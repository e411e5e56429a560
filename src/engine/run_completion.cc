// The completion of a successful run (internal/run_completion.h) and the pure steps it takes
// (completion.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "bandwidth/meter.h"
#include "config/manager.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "engine/completion.h"
#include "engine/internal/adding.h"
#include "engine/internal/run_completion.h"
#include "engine/placement.h"
#include "engine/safe_call.h"
#include "engine/warnings.h"
#include "integrity/algo.h"
#include "integrity/file_digest.h"
#include "netx/monitor.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "security/inspect.h"
#include "security/redact.h"
#include "security/safe_path.h"
#include "segfile/work_dir.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr size_t kMaxMetaKeys = 64;
constexpr size_t kMaxMetaKey = 64;
constexpr auto kStoreTimeout = std::chrono::seconds(30);

core::Context Detached() {
  return core::WithTimeout(core::Context::Background(), kStoreTimeout).first;
}

// The text from the last dot after the last separator, dot included.
std::string_view ExtOf(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return name.substr(dot);
}

bool SameTags(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

// A copy of err fit to be shown in the task: time set, message redacted, cause dropped.
std::shared_ptr<core::TaskError> ShownError(const core::Error& err, core::Time now) {
  auto te = core::AsTaskError(err);
  auto out = std::make_shared<core::TaskError>(*te);
  if (out->at == core::Time{}) out->at = now;
  out->message = security::RedactString(out->message);
  out->err = core::Error();
  return out;
}

}  // namespace

// Result paths.

core::Result<std::vector<std::string>> ResultFiles(const core::JobResult& result,
                                                   std::string_view temp_dir,
                                                   std::string_view task_dir, core::Time now) {
  if (result.files.empty()) {
    return core::Fail(
        core::NewError(core::ErrorKind::kInternal, "finalize", "the downloader returned no file"));
  }
  std::string base = core::CleanFilePath(result.staged ? temp_dir : task_dir);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& f : result.files) {
    auto unsafe = [&](std::string msg) {
      auto e = core::NewError(core::ErrorKind::kUnsafePath, "finalize", std::move(msg));
      e->at = now;
      return core::Fail(core::Error(e));
    };
    if (!core::IsAbsFilePath(f)) return unsafe("result file path is not absolute");
    std::string clean = core::CleanFilePath(f);
    if (clean == base || !security::IsWithin(base, clean)) {
      return unsafe("result file is outside the task directory");
    }
    if (seen.insert(clean).second) out.push_back(clean);
  }
  return out;
}

bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t TotalSize(const std::vector<std::string>& paths) {
  int64_t total = 0;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  return total;
}

std::string InPlacePath(const core::Task& task, const std::vector<std::string>& files) {
  if (files.empty()) return {};
  if (files.size() == 1) return files.front();
  if (auto joined = security::SafeJoin(task.dir, task.name);
      joined && *joined != core::CleanFilePath(task.dir) &&
      security::IsWithin(*joined, files.front())) {
    return *joined;
  }
  std::string dir = platform::ParentDir(files.front());
  while (true) {
    bool all = std::all_of(files.begin(), files.end(),
                           [&](const std::string& f) { return security::IsWithin(dir, f); });
    if (all) return dir;
    std::string up = platform::ParentDir(dir);
    if (up == dir) return dir;
    dir = up;
  }
}

std::string MediaName(std::string_view name, std::string_view downloader_name) {
  static const std::set<std::string, std::less<>> kMedia = {
      ".mp4", ".mkv", ".webm", ".mov",  ".m4v", ".ts",   ".flv", ".avi",
      ".m4a", ".mp3", ".aac",  ".flac", ".wav", ".opus", ".ogg", ".oga"};
  std::string_view ext = ExtOf(downloader_name);
  if (name.empty() || ext.empty()) return std::string(name);
  if (kMedia.contains(core::AsciiLower(ExtOf(name)))) return std::string(name);
  return fmt::format("{}{}", name, ext);
}

void MergeFinal(core::Task& live, const core::Task& before, const core::Task& after) {
  live.name = after.name;
  live.path = after.path;
  live.files = after.files;
  live.sha256 = after.sha256;
  live.size = after.size;
  live.downloaded = after.downloaded;
  if (after.dir != before.dir && !after.dir.empty() && core::IsAbsFilePath(after.dir)) {
    live.dir = core::CleanFilePath(after.dir);
  }
  if (after.category != before.category && !after.category.empty()) live.category = after.category;
  if (!SameTags(after.tags, before.tags)) live.tags = after.tags;
  for (const auto& w : after.warnings) {
    if (w.empty() || w.size() > 64) continue;
    if (std::find(live.warnings.begin(), live.warnings.end(), w) != live.warnings.end()) continue;
    if (live.warnings.size() < kMaxWarnings) live.warnings.push_back(w);
  }
  for (const auto& [k, v] : after.meta) {
    if (k.starts_with("engine.")) continue;
    auto old = before.meta.find(k);
    if (old != before.meta.end() && old->second == v) continue;
    if (live.meta.contains(k) || live.meta.size() < kMaxMetaKeys) live.meta[k] = v;
  }
}

internal::RunCompletion::RunCompletion(const Parts& parts)
    : table_(parts.table),
      writer_(parts.writer),
      persist_(parts.persist),
      bus_(parts.bus),
      logs_(parts.logs),
      hooks_(parts.hooks),
      stats_(parts.stats),
      temp_(parts.temp),
      store_(parts.store),
      cfg_(parts.cfg),
      clock_(parts.clock),
      env_(parts.env),
      mon_(parts.monitor),
      log_(parts.log),
      disk_recheck_(parts.disk_recheck),
      stage_hook_(parts.stage_hook),
      adding_(parts.adding),
      scheduler_(parts.scheduler),
      runs_(parts.runs),
      ticker_(parts.ticker) {}

// Recording the placement.

void internal::RunCompletion::RecordPlacing(const std::shared_ptr<Entry>& entry,
                                            const std::shared_ptr<RunCtl>& run,
                                            const PlacingRecord* rec, const core::Task* working,
                                            const core::Task* reference) {
  std::string text = rec ? EncodePlacing(*rec) : std::string();
  PersistItem item;
  {
    core::MutexLock lock(table_.mu());
    if (entry->run != run || entry->removed.load()) return;
    if (rec) {
      entry->t->meta[core::meta::kPlacing] = text;
    } else if (entry->t->meta.erase(core::meta::kPlacing) == 0) {
      return;
    }
    // The placed payload is stored only with the final status: what the run learned before the
    // move (name, notes, digest) goes with the placing record, so that a restart adopting the
    // placed payload finalizes the task the settle would have stored.
    if (working) MergeFinal(*entry->t, *reference, *working);
    entry->Touch(Now());
    item = PersistItem{.entry = entry, .t = entry->t->Clone(), .ver = entry->ver};
  }
  if (auto r = writer_.Write(Detached(), {std::move(item)}); !r) {
    log_.Warn("cannot record the placement",
              {core::Attr("task", core::Value(entry->id)),
               core::Attr("error", core::Value(r.error().Message()))});
  }
}

void internal::RunCompletion::AdoptPlacement(const std::shared_ptr<Entry>& entry,
                                             const std::shared_ptr<RunCtl>& run,
                                             const PlacingRecord& rec) {
  PersistItem item;
  {
    core::MutexLock lock(table_.mu());
    if (entry->run != run || entry->removed.load()) return;
    core::Task& t = *entry->t;
    t.path = rec.to;
    t.files = {rec.to};
    t.name = PathBase(rec.to);
    t.size = rec.size;
    t.downloaded = rec.size;
    if (!rec.sha256.empty()) t.sha256 = rec.sha256;
    t.meta.erase(core::meta::kPlacing);
    t.meta[core::meta::kPlaced] = "1";
    entry->Touch(Now());
    item = PersistItem{.entry = entry, .t = t.Clone(), .ver = entry->ver};
  }
  if (auto r = writer_.Write(Detached(), {std::move(item)}); !r) {
    log_.Warn("cannot record the placed output",
              {core::Attr("task", core::Value(entry->id)),
               core::Attr("error", core::Value(r.error().Message()))});
  }
}

std::optional<core::JobResult> internal::RunCompletion::ResumedPlacement(
    const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run,
    const core::Task& task) {
  auto rec = ParsePlacing(task, run->temp_dir);
  if (!rec) return std::nullopt;
  if (rec->folder || (!rec->to.empty() && rec->from.empty())) {
    run->placing = std::make_shared<PlacingRecord>(*rec);
    return std::nullopt;
  }
  auto with_sha = [&](core::JobResult& r) {
    if (!rec->sha256.empty()) r.checksums["sha256"] = rec->sha256;
  };
  // Only a destination of the recorded size is ours: anything else there is another file.
  bool finished = !rec->to.empty() && rec->size >= 0 && FileSize(rec->to) == rec->size &&
                  !PathPresent(rec->copied ? rec->stage : rec->from);
  if (finished) {
    AdoptPlacement(entry, run, *rec);
    run->placed = true;
    logs_.Add(entry->id, "info",
              "the payload was already in place after an interruption: finalizing it");
    core::JobResult r;
    r.files = {rec->to};
    r.size = rec->size;
    r.name = PathBase(rec->to);
    with_sha(r);
    return r;
  }
  if (rec->from.empty() || FileSize(rec->from) != rec->size) {
    if (!rec->stage.empty()) ::unlink(rec->stage.c_str());
    RecordPlacing(entry, run, nullptr);
    return std::nullopt;
  }
  if (!rec->stage.empty() && !(rec->copied && FileSize(rec->stage) == rec->size)) {
    ::unlink(rec->stage.c_str());
    rec->copied = false;
  }
  run->placing = std::make_shared<PlacingRecord>(*rec);
  run->resumed = true;
  logs_.Add(entry->id, "info", "resuming the placement of the verified payload");
  core::JobResult r;
  r.files = {rec->from};
  r.staged = true;
  r.size = rec->size;
  r.name = rec->name;
  with_sha(r);
  return r;
}

core::Result<Placed> internal::RunCompletion::PlaceStaged(
    const core::Context& ctx, const std::shared_ptr<Entry>& entry,
    const std::shared_ptr<RunCtl>& run, core::Task& working, const core::Task& reference,
    const std::vector<std::string>& staged, core::CollisionPolicy policy,
    const core::Settings& settings) {
  PlaceRequest req{.id = working.id,
                   .dir = working.dir,
                   .name = working.name,
                   .sha256 = working.sha256,
                   .temp_dir = run->temp_dir,
                   .policy = policy,
                   .staged = staged};
  PlaceHooks hooks;
  hooks.record = [&](const PlacingRecord* rec) {
    RecordPlacing(entry, run, rec, &working, &reference);
  };
  TrashHandler trash = hooks_.Trash();
  hooks.trash_on = settings.organize.trash.enabled && trash != nullptr;
  if (hooks.trash_on) {
    hooks.trash = [&, trash](const std::string& path) -> core::Result<void> {
      return trash(ctx, {path}, working);
    };
  }
  hooks.check_space = scheduler_.CheckSpace();
  hooks.copy = copy_file_;
  hooks.log = [&](std::string_view level, std::string_view message, const core::StringMap& attrs) {
    logs_.Add(entry->id, level, message, attrs);
  };
  hooks.point = stage_hook_;
  auto placed = MoveStaged(ctx, req, run->placing, hooks);
  if (placed) working.name = placed->name;
  return placed;
}

// Finishing.

void internal::RunCompletion::MarkPlaced(const std::shared_ptr<Entry>& entry,
                                         const std::shared_ptr<RunCtl>& run,
                                         const core::Task& working, const core::Task& reference) {
  core::Task pub;
  {
    core::MutexLock lock(table_.mu());
    if (entry->run != run || entry->removed.load()) return;
    MergeFinal(*entry->t, reference, working);
    entry->t->meta[core::meta::kPlaced] = "1";
    entry->t->meta.erase(core::meta::kPlacing);
    entry->Touch(Now());
    pub = Public(*entry->t, false);
  }
  if (stage_hook_) stage_hook_(kStagePlacedRecorded);
  core::Event ev;
  ev.type = core::kEventTaskUpdated;
  ev.task_id = pub.id;
  ev.task = std::move(pub);
  bus_.Publish(std::move(ev));
}

void internal::RunCompletion::StorePlaced(const std::shared_ptr<Entry>& entry,
                                          const std::shared_ptr<RunCtl>& run) {
  PersistItem item;
  {
    core::MutexLock lock(table_.mu());
    if (entry->run != run || entry->removed.load()) return;
    item = PersistItem{.entry = entry, .t = entry->t->Clone(), .ver = entry->ver};
  }
  if (auto r = writer_.Write(Detached(), {std::move(item)}); !r) {
    log_.Warn("cannot record the placed output",
              {core::Attr("task", core::Value(entry->id)),
               core::Attr("error", core::Value(r.error().Message()))});
  }
}

namespace {

// Metadata the downloader learned, within the key limits and never a reserved key.
void MergeResultMeta(core::Task& working, const core::JobResult& result) {
  for (const auto& [raw_key, value] : result.meta) {
    std::string key(core::TrimSpace(raw_key));
    if (key.empty() || key.size() > kMaxMetaKey || EngineOwnedMetaKey(key)) continue;
    if (!working.meta.contains(key) && working.meta.size() >= kMaxMetaKeys) continue;
    working.meta[key] = CleanMetaValue(key, value);
  }
}

// The downloader's name unless the name is locked; a media name keeps its extension; a blank
// name falls back to the first file's.
void TakeResultName(core::Task& working, const core::JobResult& result,
                    const std::string& first_file, int max_name) {
  auto locked = working.meta.find(core::meta::kNameLocked);
  bool name_locked = locked != working.meta.end() && !locked->second.empty();
  if (!name_locked && !core::TrimSpace(result.name).empty()) {
    std::string clean = security::SanitizeFilename(result.name, max_name);
    if (!clean.empty()) {
      working.name = clean;
      if (security::HasBidiControl(result.name)) AddWarning(working, "rtl_override");
    }
  }
  if (working.kind == core::Kind::kMedia && name_locked) {
    working.name = security::SanitizeFilename(MediaName(working.name, result.name), max_name);
  }
  if (core::TrimSpace(working.name).empty()) {
    working.name = security::SanitizeFilename(PathBase(first_file), max_name);
  }
}

// The namer's name for a single staged payload, settled before it is placed so that nothing
// renames it afterwards. A namer that throws leaves the downloader's name.
void NamePayload(const core::Context& ctx, const std::shared_ptr<core::Namer>& namer,
                 core::Task& working, const std::string& file,
                 const std::shared_ptr<core::Reporter>& report, int max_name) {
  if (!namer) return;
  core::NameChoice choice;
  try {
    choice = namer->Choose(ctx, working, file, report);
  } catch (...) {
    return;
  }
  if (core::TrimSpace(choice.name).empty()) return;
  std::string clean = security::SanitizeFilename(choice.name, max_name);
  if (clean.empty() || clean == working.name) return;
  working.name = std::move(clean);
  working.meta[core::meta::kNameReason] = std::string(core::NameReasonText(choice.reason));
}

// The digests the downloader reported, by normalized algorithm.
std::map<std::string, std::string> ReportedDigests(const core::JobResult& result) {
  std::map<std::string, std::string> known;
  for (const auto& [algo, value] : result.checksums) {
    auto [name, ok] = integrity::NormalizeAlgo(algo);
    if (!ok) continue;
    if (auto v = integrity::NormalizeDigestValue(name, value); v) known[name] = *v;
  }
  return known;
}

core::CollisionPolicy CollisionFor(const core::Task& working, const core::Settings& settings) {
  return core::EffectiveCollision(working, settings.downloads.collision);
}

}  // namespace

internal::RunCompletion::Finished internal::RunCompletion::FinishFiles(
    const core::Context& ctx, const std::shared_ptr<Entry>& entry,
    const std::shared_ptr<RunCtl>& run, const std::shared_ptr<core::Reporter>& report,
    core::Task& working, const core::Task& reference, const core::JobResult& result,
    const core::Settings& settings) {
  Finished out;
  auto phase = [&](std::string_view p) {
    if (report) {
      report->Phase(p);
      return;
    }
    core::MutexLock lock(table_.mu());
    if (entry->run == run && !entry->removed.load()) entry->t->phase = std::string(p);
  };

  // 1. Metadata the downloader learned.
  MergeResultMeta(working, result);

  // 2. Result files.
  auto files = ResultFiles(result, run->temp_dir, working.dir, Now());
  if (!files) {
    out.err = files.error();
    return out;
  }

  // 3. Size.
  int64_t size = result.size > 0 ? result.size : TotalSize(*files);
  working.size = size;
  working.downloaded = size;

  // 4. Name.
  TakeResultName(working, result, files->front(),
                 static_cast<int>(settings.security.max_filename_length));

  // 5. The downloader kept a file that was there already.
  if (result.skipped && !result.staged && !run->placed) {
    working.files.clear();
    working.path = files->front();
    working.sha256.clear();
    AddWarning(working, "collision_skipped");
    out.skipped = true;
    return out;
  }

  // 6. Digests.
  if (Finished digests = CheckDigests(ctx, working, result, files->front(), settings,
                                      !run->placed && !run->resumed, phase);
      digests.err) {
    return digests;
  }

  // 7. Placement.
  core::CollisionPolicy policy = CollisionFor(working, settings);
  bool skipped = false;
  if (run->placed) {
    working.files = *files;
    if (working.path.empty()) working.path = InPlacePath(working, *files);
  } else if (result.staged) {
    // A resumed placement keeps the name it was settled under before the interruption.
    if (files->size() == 1 && !run->resumed) {
      NamePayload(ctx, hooks_.Namer(), working, files->front(), report,
                  static_cast<int>(settings.security.max_filename_length));
    }
    phase("moving");
    auto placed = PlaceStaged(ctx, entry, run, working, reference, *files, policy, settings);
    if (!placed) {
      out.err = placed.error();
      return out;
    }
    working.files = placed->files;
    working.path = placed->path;
    skipped = placed->skipped;
  } else {
    working.files = *files;
    working.path = InPlacePath(working, *files);
  }

  // 8. The policy kept the existing file.
  if (skipped) {
    AddWarning(working, "collision_skipped");
    working.sha256.clear();
    out.skipped = true;
    return out;
  }

  // 9. Record, then the finalizers. The placed payload reaches the store with the final status, or
  // as soon as a finalizer moves it: the placing record would no longer find it, and a restart
  // must finalize it again rather than download it.
  if (!run->placed) MarkPlaced(entry, run, working, reference);
  bool stored = run->placed;
  const std::vector<std::string> placed_files = working.files;
  const std::string placed_path = working.path;
  auto after_each = [&] {
    if (stored || (working.files == placed_files && working.path == placed_path)) return;
    StorePlaced(entry, run);
    stored = true;
  };
  if (auto r = RunFinalizers(ctx, entry->id, report, working, after_each); !r) {
    out.err = r.error();
  }
  return out;
}

internal::RunCompletion::Finished internal::RunCompletion::CheckDigests(
    const core::Context& ctx, core::Task& working, const core::JobResult& result,
    const std::string& file, const core::Settings& settings, bool fresh,
    const std::function<void(std::string_view)>& phase) {
  Finished out;
  // The reported ones, then one pass for whatever is still missing.
  std::map<std::string, std::string> known = ReportedDigests(result);
  const auto& sum = working.options.checksum;
  bool verify = sum.has_value() && settings.downloads.verify_checksums && fresh;
  std::string verify_algo;
  if (verify) verify_algo = integrity::NormalizeAlgo(sum->algo).first;
  if (sum && !verify && fresh) AddWarning(working, "checksum_skipped");
  std::vector<std::string> todo;
  if (verify && !verify_algo.empty() && !known.contains(verify_algo)) todo.push_back(verify_algo);
  if (settings.downloads.compute_sha256 && !known.contains("sha256") && verify_algo != "sha256") {
    todo.push_back("sha256");
  }
  if (!todo.empty() && IsRegular(file)) {
    phase("verifying");
    auto digests = integrity::FileDigests(ctx, file, todo);
    if (!digests) {
      out.err = digests.error();
      return out;
    }
    for (auto& [k, v] : *digests) known[k] = v;
  }
  if (verify) {
    auto got = known.find(verify_algo);
    if (got == known.end() || !integrity::Equal(verify_algo, got->second, sum->value)) {
      auto e = core::NewError(
          core::ErrorKind::kChecksumMismatch, "verify",
          fmt::format(
              "{} mismatch: expected {}, got {}", sum->algo, sum->value,
              got == known.end() ? std::string("nothing (not a regular file)") : got->second));
      e->at = Now();
      out.mismatch = true;
      out.err = e;
      return out;
    }
  }
  if (settings.downloads.compute_sha256) {
    auto it = known.find("sha256");
    working.sha256 = it == known.end() ? std::string() : it->second;
  }
  return out;
}

core::Result<void> internal::RunCompletion::RunFinalizers(
    const core::Context& ctx, const core::TaskID& id, const std::shared_ptr<core::Reporter>& report,
    core::Task& working, const std::function<void()>& after_each) {
  for (const auto& fin : hooks_.Finalizers()) {
    core::FinalizeContext finalize_ctx{.env = env_, .report = report, .files = working.files};
    auto finalized = SafeCall([&] { return fin->Finalize(ctx, working, finalize_ctx); });
    if (finalized) working.files = finalize_ctx.files;
    after_each();
    if (finalized) continue;
    const core::Error& ferr = finalized.error();
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    if (core::Is(ferr, core::ErrFeatureNotAvailable)) {
      AddWarning(working, "hook_unavailable");
      logs_.Add(id, "warn", "finalizer not available",
                {{"finalizer", fin->Name()}, {"error", ferr.Message()}});
      continue;
    }
    auto te = ShownError(ferr, Now());
    if (te->op.empty()) te->op = "finalize";
    te->message = fmt::format("{}: {}", fin->Name(), te->message);
    return core::Fail(te);
  }
  return {};
}

void internal::RunCompletion::SettleRun(const std::shared_ptr<Entry>& entry,
                                        const std::shared_ptr<RunCtl>& run,
                                        const core::Task& working, const core::Task& reference,
                                        bool mismatch, core::Error err) {
  core::Context ctx = Detached();
  const core::TaskID& id = entry->id;
  auto delete_state = [&] {
    if (auto r = store_.Values().DeleteState(ctx, id); !r) {
      log_.Warn("cannot delete resume state",
                {core::Attr("task", core::Value(id)),
                 core::Attr("error", core::Value(r.error().Message()))});
    }
  };
  if (!err || mismatch) {
    // The payload that failed verification is worth nothing to a later attempt; it goes before
    // the failure shows.
    temp_.Remove(run->temp_dir, id);
  }
  auto settings = cfg_.Current();
  ChangeBatch pass = persist_.Batch(Now());
  bool clear_secrets = false;
  bool completed = false;
  bool failed = false;
  bool slow = false;
  uint64_t completed_ver = 0;
  std::string name;
  {
    core::MutexLock lock(table_.mu());
    // The same table as table_: the analysis cannot see through the two references.
    bool taken_over = entry->run != run || entry->removed.load();
    if (!taken_over &&
        (run->reason == StopReason::kRestart || run->reason == StopReason::kRemove)) {
      runs_.DetachLocked(*entry);
      taken_over = true;
    }
    if (taken_over) {
      lock.Unlock();
      if (!err) delete_state();
      return;
    }
    core::Task& t = *entry->t;
    MergeFinal(t, reference, working);
    if (err) {
      auto te = ShownError(err, pass.now);
      runs_.DetachLocked(*entry);
      if (run->fctx.IsDone()) {
        t.status =
            run->reason == StopReason::kPause ? core::Status::kPaused : core::Status::kQueued;
        t.phase.clear();
        pass.Changed(entry);
      } else if (te->kind == core::ErrorKind::kDiskFull) {
        t.status = core::Status::kWaiting;
        t.wait_reason = core::WaitReason::kDisk;
        t.error = te;
        entry->disk_at = pass.now + disk_recheck_;
        pass.Changed(entry);
      } else {
        runs_.FailLocked(entry, te, pass);
        failed = true;
      }
    } else {
      bool counted = run->meter && run->meter->Total() > 0 && !run->placed;
      int64_t avg = counted ? run->meter->Avg() : 0;
      // A run that ended between two of the periodic checks is judged once more here.
      slow = counted && ticker_.SlowServerLocked(*entry, *run, *settings);
      runs_.DetachLocked(*entry);
      if (counted) t.avg_speed = avg;
      t.status = core::Status::kCompleted;
      t.wait_reason = core::WaitReason::kNone;
      t.phase.clear();
      t.error.reset();
      t.completed_at = pass.now;
      t.segments.clear();
      t.meta.erase(core::meta::kTempDir);
      t.meta.erase(core::meta::kPlaced);
      t.meta.erase(core::meta::kPlacing);
      if (settings->privacy.clear_session_data_on_complete && CarriesSecrets(t)) {
        t.secrets.reset();
        t.has_secrets = false;
        clear_secrets = true;
      }
      pass.Changed(entry);
      // The finished payload's checkpoint goes in the transaction that stores the completion.
      pass.items.back().drop_state = true;
      completed_ver = pass.items.back().ver;
      pass.events.back().type = core::kEventTaskCompleted;
      stats_.AddCompleted(t.category, run->host, pass.now);
      completed = true;
      ticker_.TermsChangedLocked();
    }
    name = t.name;
  }
  // The run is detached, so its slot is free: the next task need not wait for this one's writes.
  scheduler_.Kick();

  if (completed) {
    if (clear_secrets) {
      if (auto r = store_.Tasks().ClearSecrets(ctx, id); !r) {
        log_.Warn("cannot clear session data",
                  {core::Attr("task", core::Value(id)),
                   core::Attr("error", core::Value(r.error().Message()))});
      }
    }
    if (mon_ != nullptr && !run->host.empty()) mon_->ReportSuccess(run->host);
    if (slow) {
      logs_.Add(id, "warn", "the server is slow", {{"avgBps", std::to_string(run->meter->Avg())}});
    }
    logs_.Add(id, "info", "download completed");
  }
  if (mismatch) delete_state();
  std::vector<PersistItem> items;
  for (const auto& item : pass.items)
    items.push_back(PersistItem{.entry = item.entry, .ver = item.ver});
  pass.Commit(ctx);
  if (completed) {
    bool stored;
    {
      core::MutexLock persist(writer_.persist_mu());
      stored = entry->persisted >= completed_ver;
    }
    // A failed write is left to the flush, which knows nothing of the checkpoint.
    if (!stored) delete_state();
  }
  if (completed && settings->general.notifications.on_complete) {
    adding_.Notify(core::kLevelSuccess, "Download complete", name, id, "open");
  }
  if (completed || failed) {
    runs_.AfterTerminal(entry, items);
  } else {
    scheduler_.Kick();
  }
}

std::shared_ptr<core::Reporter> internal::RunCompletion::CompletionReporter(
    const std::shared_ptr<Entry>& entry, const std::shared_ptr<RunCtl>& run) {
  return runs_.Reporter(entry, run);
}

void internal::RunCompletion::CompleteRun(const std::shared_ptr<Entry>& entry,
                                          const std::shared_ptr<RunCtl>& run,
                                          core::JobResult result) {
  core::Task working;
  {
    core::MutexLock lock(table_.mu());
    working = Public(*entry->t, false);
  }
  core::Task reference = working.Clone();
  auto settings = cfg_.Current();
  auto report = CompletionReporter(entry, run);
  Finished f = FinishFiles(run->fctx, entry, run, report, working, reference, result, *settings);
  SettleRun(entry, run, working, reference, f.mismatch, f.err);
}

}  // namespace dovrik::engine
