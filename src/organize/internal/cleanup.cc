// Finding and removing left-over task working folders. Every removal is checked a second time
// right before it: the engine may be creating or using these folders meanwhile.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/errors.h"
#include "core/file_path.h"
#include "core/json.h"
#include "core/text.h"
#include "organize/internal/cleanup.h"
#include "organize/internal/file_ops.h"
#include "organize/internal/folders.h"
#include "organize/service.h"
#include "platform/sys_error.h"
#include "security/safe_path.h"
#include "store/store.h"

namespace dovrik::organize {
namespace {

// Levels searched below a root: with 3, root/a/b/c is still checked for a .dovrik folder, and
// nothing below c is.
constexpr int kScanDepth = 3;
// One budget for all roots together, since TempContainers passes the same counter to each search.
constexpr int kMaxVisited = 5000;
constexpr int kMaxTaskDirs = 10000;
constexpr int kMaxEntriesForAge = 1000;

// lstat keeps a link to a directory from counting as one, so neither the search nor the removal
// follows links out of the tree.
bool IsRealDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

core::Time ModTime(const std::string& path) {
  struct stat st;
  // An unreadable entry gets the epoch, which loses to any later time in NewestModTime.
  if (::lstat(path.c_str(), &st) != 0) return core::Time{};
  return core::Time{std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
}

// The newest change of the folder and of its first entries; deeper entries are not looked at.
core::Time NewestModTime(const std::string& dir) {
  // The folder's own time changes when entries come or go, not when a file inside is written, so
  // the entries' times are needed to notice a running download.
  core::Time newest = ModTime(dir);
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end;
       !ec && it != end && n < kMaxEntriesForAge; it.increment(ec), ++n) {
    newest = std::max(newest, ModTime(it->path()));
  }
  return newest;
}

// The names are read in full before the caller acts, so CleanupTemp can delete folders without
// disturbing an open directory iterator. A folder that cannot be opened gives an empty list.
std::vector<std::string> SortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Folders below dir (depth levels, no hidden ones, no links) that hold a .dovrik folder.
void FindTempFolders(const std::string& dir, int depth, int& visited,
                     std::set<std::string>& known) {
  if (depth < 1 || visited >= kMaxVisited) return;
  for (const std::string& name : SortedEntries(dir)) {
    if (visited >= kMaxVisited) return;
    const std::string path = dir + "/" + name;
    // Skipping hidden names also keeps the search out of the .dovrik folders themselves.
    if (name.starts_with('.') || !IsRealDir(path)) continue;
    ++visited;
    if (IsRealDir(path + "/.dovrik")) known.insert(path);
    FindTempFolders(path, depth - 1, visited, known);
  }
}

}  // namespace

bool PlausibleID(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  // Unsigned matters: bytes of non-ASCII text would be negative in a signed char, fall below 33
  // and be refused.
  for (unsigned char c : name) {
    if (c < 33 || c == 127 ||
        std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsNewIDShape(std::string_view name) {
  // The letters i, l, o and u are absent, and capitals do not match.
  constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
  return name.size() == 20 && std::all_of(name.begin(), name.end(), [&](char c) {
           return kAlphabet.find(c) != std::string_view::npos;
         });
}

// Collects parent folders first and turns them into their .dovrik folders at the end. The default
// and category folders are also searched downwards; folders known from tasks are checked only
// directly.
core::Result<std::vector<std::string>> TempCleaner::TempContainers(const core::Context& ctx,
                                                                   const core::Settings& s) {
  std::set<std::string> known;
  std::vector<std::string> roots;
  auto add = [&](std::string_view raw, bool scan) {
    const std::string_view t = core::TrimSpace(raw);
    if (t.empty() || !core::IsAbsFilePath(t)) return;
    // Cleaned first, so that two spellings of one folder meet in the set and it is searched once.
    std::string dir = core::CleanFilePath(t);
    if (!known.insert(dir).second) return;
    if (scan) roots.push_back(std::move(dir));
  };
  add(s.downloads.default_dir, true);
  const std::string base(core::TrimSpace(s.downloads.default_dir));
  if (!base.empty() && core::IsAbsFilePath(base)) {
    for (const core::Category& c : s.organize.categories) {
      add(CategoryDir(s.organize.categories, c.id, core::CleanFilePath(base), s_.log), true);
    }
  }
  auto dirs = s_.store->Files().TaskDirs(ctx, kMaxTaskDirs);
  if (!dirs) return core::Fail(dirs.error());
  for (const std::string& d : *dirs) add(d, false);
  int visited = 0;
  // Iterates over roots rather than known, because the search inserts into known as it goes.
  for (const std::string& root : roots) FindTempFolders(root, kScanDepth, visited, known);
  std::vector<std::string> out;
  for (const std::string& dir : known) {
    if (IsRealDir(dir + "/.dovrik")) out.push_back(dir + "/.dovrik");
  }
  const std::string temp(core::TrimSpace(s.downloads.temp_dir));
  if (!temp.empty() && core::IsAbsFilePath(temp) && IsRealDir(core::CleanFilePath(temp))) {
    // The temp folder holds task folders directly, so it is a container itself, without a .dovrik
    // below it.
    out.push_back(core::CleanFilePath(temp));
  }
  std::sort(out.begin(), out.end());
  // The temp folder may itself be one of the .dovrik folders found above; it must not be walked
  // twice.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Decides from the task's state first and the folder's age second. CleanupTemp calls it twice per
// folder, and each call looks the task up afresh.
bool TempCleaner::RemovableTemp(const core::Context& ctx, const std::string& path,
                                const std::string& name, bool in_temp_root,
                                core::Duration age_limit, core::Time now) {
  if (!PlausibleID(name)) return false;
  core::Result<core::Task> task =
      s_.mgr != nullptr ? s_.mgr->Tasks().GetTask(name) : s_.store->Tasks().GetTask(ctx, name);
  const bool exists = static_cast<bool>(task);
  // Only a definite "not found" makes the folder an orphan; after any other lookup error it stays.
  if (!task && !core::Is(task.error(), core::ErrTaskNotFound)) return false;
  // now is fixed at the start of the run, so a folder changed since then gives a negative value
  // and fails the grace test.
  const core::Duration quiet = now - NewestModTime(path);
  if (exists) {
    switch (task->status) {
      case core::Status::kCompleted:
        return true;
      case core::Status::kFailed:
      case core::Status::kPaused:
        // With a limit of 7 days, a paused task's folder last changed 6 days ago stays and one of
        // 7 days goes. A limit of 0 keeps these folders for good.
        return age_limit > core::Duration::zero() && quiet >= age_limit;
      default:
        return false;
    }
  }
  // The temp folder may hold other programs' folders, so an unknown name there must have the exact
  // id shape: "work" is left alone.
  if (in_temp_root && !IsNewIDShape(name)) return false;
  // A folder that is just being created can look like an orphan, hence the short wait.
  return quiet >= orphan_grace_;
}

core::Result<CleanupResult> TempCleaner::CleanupTemp(const core::Context& ctx, bool dry_run,
                                                     std::vector<core::Error>* failures) {
  std::lock_guard lock(clean_mu_);
  const std::shared_ptr<const core::Settings> s = s_.settings();
  auto containers = TempContainers(ctx, *s);
  if (!containers) return core::Fail(containers.error());
  const core::Time now = s_.clock->Now();
  const core::Duration age_limit = std::chrono::hours(24) * s->organize.cleanup_temp_after_days;
  const std::string temp(core::TrimSpace(s->downloads.temp_dir));
  const std::string temp_root =
      !temp.empty() && core::IsAbsFilePath(temp) ? core::CleanFilePath(temp) : std::string();
  CleanupResult out;
  for (const std::string& container : *containers) {
    if (ctx.IsDone()) {
      // Cancelling still returns what was removed so far; the error goes to failures, which must
      // not be null.
      failures->push_back(ctx.Err());
      return out;
    }
    const bool in_root = container == temp_root;
    bool emptied = true;
    for (const std::string& name : SortedEntries(container)) {
      if (ctx.IsDone()) {
        failures->push_back(ctx.Err());
        return out;
      }
      const std::string path = container + "/" + name;
      if (!IsRealDir(path) || !RemovableTemp(ctx, path, name, in_root, age_limit, now)) {
        // Stray files and kept folders alike mean that the container must stay.
        emptied = false;
        continue;
      }
      // Measured before the removal, as there is nothing left to measure afterwards.
      const int64_t size = PathSize(path);
      if (dry_run) {
        out.removed.push_back(path);
        out.freed += size;
        continue;
      }
      // Measuring a large folder takes time in which its task may have resumed, so state and age
      // are read again, along with the check that the path lies strictly inside its container.
      if (!IsRealDir(path) || !security::IsWithin(container, path) || path == container ||
          !RemovableTemp(ctx, path, name, in_root, age_limit, now)) {
        emptied = false;
        continue;
      }
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      // A partly removed folder is reported as a failure and adds nothing to freed.
      if (ec) {
        failures->push_back(IOErr("cleanup", platform::Errno("remove", path, ec.value())));
        emptied = false;
        continue;
      }
      out.removed.push_back(path);
      out.freed += size;
    }
    // A dry run leaves emptied true although nothing went, so it is excluded here. rmdir refuses a
    // folder that is not empty, so a task folder created in the meantime survives.
    if (!dry_run && emptied && !in_root && container.ends_with("/.dovrik")) {
      ::rmdir(container.c_str());
    }
  }
  return out;
}

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::organize::CleanupRequest);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::organize::CleanupResult);
