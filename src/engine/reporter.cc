#include "engine/internal/task_writer.h"
#include "engine/reporter.h"

#include <algorithm>

#include "config/manager.h"
#include "core/event_bus.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "engine/run.h"
#include "engine/stats.h"
#include "engine/steady.h"
#include "engine/task_log_writer.h"
#include "engine/validate.h"
#include "netx/monitor.h"
#include "security/redact.h"
#include "security/safe_path.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr core::Duration kStateTimeout = std::chrono::seconds(30);
constexpr core::Duration kStatusWriteTimeout = std::chrono::seconds(10);

bool ContainsFold(std::string_view text, std::string_view part) {
  return core::AsciiLower(text).find(part) != std::string::npos;
}

// U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069.
bool HasBidiControl(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(text, i, r);
    if (r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
        (r >= 0x2066 && r <= 0x2069)) {
      return true;
    }
    i += n > 0 ? n : 1;
  }
  return false;
}

}  // namespace

bool RunReporter::CurrentLocked() const { return entry_->run == run_ && !entry_->removed.load(); }

void RunReporter::Connections(int64_t count) {
  if (count < 0) return;
  core::MutexLock lock(parts_.table.mu());
  if (!LiveLocked() || entry_->t->connections == count) return;
  entry_->t->connections = count;
  entry_->Bump();
  entry_->prog_dirty = true;
}

void RunReporter::Progress(int64_t downloaded, int64_t size) {
  if (downloaded < 0) return;
  int64_t delta = 0;
  bool first_byte = false;
  std::optional<core::Event> ev;
  std::string category;
  {
    core::MutexLock lock(parts_.table.mu());
    if (!LiveLocked()) return;
    core::Time now = parts_.clock.Now();
    delta = downloaded - run_->last_down;
    run_->last_down = downloaded;
    entry_->t->downloaded = downloaded;
    if (size >= 0) entry_->t->size = size;
    entry_->Touch(now);
    entry_->prog_dirty = true;
    if (delta > 0) {
      entry_->t->meta.erase(core::meta::kRetryAt);  // the error stays as the last one
      first_byte = !run_->succeeded && parts_.monitor != nullptr;
      run_->succeeded = true;
      category = entry_->t->category;
    }
    ev = parts_.progress(*entry_, now, false);
  }
  if (delta > 0) {
    if (run_->meter) run_->meter->Add(delta);
    parts_.stats.AddDown(delta, category, run_->host, parts_.clock.Now());
  }
  if (ev) parts_.bus.Publish(std::move(*ev));
  if (first_byte) parts_.monitor->ReportSuccess(run_->host);
}

void RunReporter::Segments(const std::vector<core::Segment>& segments) {
  core::MutexLock lock(parts_.table.mu());
  if (!LiveLocked()) return;
  size_t n = std::min(segments.size(), kMaxSegments);
  entry_->t->segments.assign(segments.begin(), segments.begin() + static_cast<ptrdiff_t>(n));
  entry_->Bump();
  entry_->prog_dirty = true;
}

void RunReporter::Torrent(const core::TorrentStatus& status) {
  auto copy = std::make_shared<core::TorrentStatus>(status);
  if (copy->files.size() > kMaxTorrentFiles) copy->files.resize(kMaxTorrentFiles);
  core::MutexLock lock(parts_.table.mu());
  if (!LiveLocked()) return;
  entry_->t->torrent = std::move(copy);
  entry_->Bump();
  entry_->prog_dirty = true;
}

void RunReporter::Uploaded(int64_t total, int64_t speed) {
  if (total < 0) return;
  int64_t delta = 0;
  std::string category;
  {
    core::MutexLock lock(parts_.table.mu());
    if (!LiveLocked()) return;
    delta = run_->up_seen ? total - run_->up_total : 0;
    run_->up_seen = true;
    run_->up_total = total;
    run_->up_speed = std::max<int64_t>(0, speed);
    category = entry_->t->category;
  }
  if (delta > 0) parts_.stats.AddUp(delta, category, run_->host, parts_.clock.Now());
}

core::Result<void> RunReporter::SaveState(const core::Bytes& state) {
  {
    core::MutexLock lock(parts_.table.mu());
    if (run_->closed.load() || !CurrentLocked()) {
      return core::Fail(core::Error::New("engine: the run of this task is over"));
    }
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), Steady(kStateTimeout));
  auto r = parts_.store.Values().SaveState(ctx, entry_->id, state);
  cancel();
  return r;
}

std::string CleanMetaValue(std::string_view key, std::string_view value) {
  std::string out = Shorten(value, RunReporter::kMaxMetaValue);
  if (security::IsSensitiveKey(key)) {
    // A downloader's token or session value is as secret as a URL password.
    out = "REDACTED";
  } else if (ContainsFold(key, "url") || out.find("://") != std::string::npos) {
    out = security::RedactString(out);
  }
  return out;
}

void RunReporter::Meta(std::string_view raw_key, std::string_view raw_value) {
  std::string key(core::TrimSpace(raw_key));
  if (key.empty() || key.size() > kMaxMetaKey || EngineOwnedMetaKey(key)) return;
  std::string value = CleanMetaValue(key, raw_value);
  core::MutexLock lock(parts_.table.mu());
  if (!CurrentLocked()) return;
  auto& meta = entry_->t->meta;
  auto it = meta.find(key);
  if (value.empty()) {
    if (it != meta.end()) {
      meta.erase(it);
      entry_->Bump();
    }
    return;
  }
  if (it == meta.end()) {
    if (meta.size() >= kMaxMetaEntries) return;
    meta.emplace(key, std::move(value));
  } else if (it->second == value) {
    return;
  } else {
    it->second = std::move(value);
  }
  entry_->Bump();
}

void RunReporter::Name(std::string_view proposed) {
  if (core::TrimSpace(proposed).empty()) return;
  auto settings = parts_.cfg.Current();
  std::string name = security::SanitizeFilename(
      proposed, static_cast<int>(settings->security.max_filename_length));
  if (name.empty()) return;
  std::optional<core::Event> ev;
  {
    core::MutexLock lock(parts_.table.mu());
    if (!CurrentLocked() || run_->processing) return;
    core::Task& t = *entry_->t;
    auto locked = t.meta.find(core::meta::kNameLocked);
    if (locked != t.meta.end() && !locked->second.empty()) return;
    bool changed = false;
    if (name != t.name) {
      auto ct = t.meta.find(core::meta::kContentType);
      std::string content_type = ct != t.meta.end() ? ct->second : "";
      const auto& cats = settings->organize.categories;
      if (t.category == core::CategoryFor(t.name, content_type, cats)) {
        t.category = core::CategoryFor(name, content_type, cats);
      }
      t.name = name;
      changed = true;
    }
    if (HasBidiControl(proposed) &&
        std::find(t.warnings.begin(), t.warnings.end(), "rtl_override") == t.warnings.end() &&
        t.warnings.size() < kMaxWarnings) {
      t.warnings.emplace_back("rtl_override");
      changed = true;
    }
    if (!changed) return;
    entry_->Touch(parts_.clock.Now());
    ev.emplace();
    ev->type = core::kEventTaskUpdated;
    ev->task_id = entry_->id;
    ev->task = Public(t, false);
  }
  parts_.bus.Publish(std::move(*ev));
}

void RunReporter::Phase(std::string_view raw) {
  std::string phase = Shorten(core::TrimSpace(raw), kMaxPhase);
  std::optional<core::Event> updated, progress;
  std::optional<PersistItem> item;
  bool status_changed = false;
  bool seed_limit = false;
  {
    core::MutexLock lock(parts_.table.mu());
    if (!CurrentLocked()) return;
    core::Task& t = *entry_->t;
    if (t.phase == phase) return;
    core::Time now = parts_.clock.Now();
    t.phase = phase;
    entry_->Touch(now);
    entry_->prog_dirty = true;
    if (!run_->processing && !run_->closed.load()) {
      if (phase == "seeding" && t.status == core::Status::kActive) {
        t.status = core::Status::kSeeding;
        status_changed = true;
        int64_t max = parts_.cfg.Current()->torrent.max_active_seeds;
        if (max > 0) {
          int64_t seeding = 0;
          for (const auto& [id, other] : parts_.table.running()) {
            seeding += other->t->status == core::Status::kSeeding;
          }
          if (seeding > max) {
            run_->Stop(StopReason::kSeedLimit);
            seed_limit = true;
          }
        }
      } else if (phase != "seeding" && t.status == core::Status::kSeeding) {
        t.status = core::Status::kActive;
        status_changed = true;
      }
    }
    if (status_changed) {
      item = PersistItem{.entry = entry_, .t = t.Clone(), .ver = entry_->ver};
      updated.emplace();
      updated->type = core::kEventTaskUpdated;
      updated->task_id = entry_->id;
      updated->task = Public(t, false);
    }
    progress = parts_.progress(*entry_, now, true);
  }
  if (seed_limit) {
    parts_.logs.Add(entry_->id, "info", "maximum number of seeding tasks reached: seeding stopped");
  }
  if (item) {
    auto [ctx, cancel] =
        core::WithTimeout(core::Context::Background(), Steady(kStatusWriteTimeout));
    std::vector<PersistItem> items;
    items.push_back(std::move(*item));
    (void)parts_.writer.Write(ctx, std::move(items));
    cancel();
  }
  if (updated) parts_.bus.Publish(std::move(*updated));
  if (progress) parts_.bus.Publish(std::move(*progress));
  if (status_changed) parts_.kick();
}

void RunReporter::Warn(std::string_view raw) {
  std::string code(core::TrimSpace(raw));
  if (code.empty() || code.size() > kMaxWarning) return;
  core::Event ev;
  {
    core::MutexLock lock(parts_.table.mu());
    if (!CurrentLocked()) return;
    core::Task& t = *entry_->t;
    if (std::find(t.warnings.begin(), t.warnings.end(), code) != t.warnings.end() ||
        t.warnings.size() >= kMaxWarnings) {
      return;
    }
    t.warnings.push_back(code);
    entry_->Touch(parts_.clock.Now());
    ev.type = core::kEventTaskUpdated;
    ev.task_id = entry_->id;
    ev.task = Public(t, false);
  }
  parts_.bus.Publish(std::move(ev));
}

void RunReporter::Log(int level, std::string_view message, const core::StringMap& attrs) {
  if (entry_->removed.load()) return;
  core::StringMap kept;
  for (const auto& [k, v] : attrs) {
    if (kept.size() >= kMaxLogAttrs) break;
    kept[Shorten(k, kMaxLogKey)] = Shorten(v, kMaxLogValue);
  }
  parts_.logs.Add(entry_->id, core::TaskLogLevel(level), Shorten(message, kMaxLogMessage), kept);
}

void RunReporter::Retrying(const core::TaskError& err, core::Duration delay) {
  if (entry_->removed.load()) return;
  core::Event ev;
  {
    core::MutexLock lock(parts_.table.mu());
    if (!LiveLocked()) return;
    core::Time now = parts_.clock.Now();
    core::Task& t = *entry_->t;
    auto shown = CloneTaskError(err, now);
    if (shown->host.empty()) shown->host = run_->host;
    t.error = std::move(shown);
    const auto next = now + std::chrono::duration_cast<core::Time::duration>(delay);
    t.meta[core::meta::kRetryAt] = core::FormatRFC3339(next);
    entry_->Touch(now);
    ev.type = core::kEventTaskUpdated;
    ev.task_id = entry_->id;
    ev.task = Public(t, false);
  }
  parts_.bus.Publish(std::move(ev));
}

void RunReporter::Resumable(bool resumable) {
  core::Event ev;
  {
    core::MutexLock lock(parts_.table.mu());
    if (!LiveLocked() || entry_->t->resumable == resumable) return;
    core::Task& t = *entry_->t;
    t.resumable = resumable;
    entry_->Touch(parts_.clock.Now());
    ev.type = core::kEventTaskUpdated;
    ev.task_id = entry_->id;
    ev.task = Public(t, false);
  }
  parts_.bus.Publish(std::move(ev));
}

bool EngineOwnedMetaKey(std::string_view key) {
  return key.starts_with("engine.") || key == core::meta::kOwnedDirs;
}

}  // namespace dovrik::engine
