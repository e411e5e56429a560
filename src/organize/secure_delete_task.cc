// The secure deletion of a task: its own outputs (never the task folder itself, a folder it did not
// create, a download or category folder, nor a file it only kept under the skip policy) and its
// working folders are overwritten and removed, then the task is removed with its history kept.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/errors.h"
#include "core/file_path.h"
#include "core/meta_keys.h"
#include "core/owned_dirs.h"
#include "core/text.h"
#include "organize/internal/cleanup.h"
#include "organize/internal/messages.h"
#include "organize/internal/names.h"
#include "organize/service.h"
#include "platform/fs.h"
#include "security/safe_path.h"

namespace dovrik::organize {
namespace {

bool StrictlyIn(const std::string& base, const std::string& path) {
  return path != base && security::IsWithin(base, path);
}

bool IsDirNoLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularNoLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The task folder whose outputs may go, or empty when none may.
std::string OutputFolder(const core::Task& task) {
  if (task.dir.empty() || !core::IsAbsFilePath(task.dir)) return {};
  if (Has(task.warnings, "collision_skipped")) return {};
  return core::CleanFilePath(task.dir);
}

bool OwnedFolder(const core::Task& task, const core::Settings& s, const std::string& dir) {
  return core::OwnsDir(&task, dir) && !core::IsProtectedDir(&s, dir);
}

std::vector<std::string> TaskOutputs(const core::Task& task, const core::Settings& s) {
  const std::string folder = OutputFolder(task);
  std::vector<std::string> out;
  if (folder.empty()) return out;
  std::vector<std::string> candidates = task.files;
  if (candidates.empty() && !task.path.empty()) candidates.push_back(task.path);
  for (const std::string& raw : candidates) {
    if (!core::IsAbsFilePath(raw)) continue;
    const std::string path = core::CleanFilePath(raw);
    if (!StrictlyIn(folder, path) || Has(out, path) || !Exists(path)) continue;
    if (IsDirNoLink(path) && !OwnedFolder(task, s, path)) continue;
    out.push_back(path);
  }
  return out;
}

void AppendTransferFiles(std::vector<std::string>& paths, const core::Task& task,
                         const std::vector<core::TaskFile>& files) {
  const std::string folder = OutputFolder(task);
  if (folder.empty()) return;
  for (const core::TaskFile& f : files) {
    if (f.path.empty()) continue;
    auto joined = security::SafeJoin(folder, f.path);
    if (!joined || *joined == folder || Has(paths, *joined) || !IsRegularNoLink(*joined)) continue;
    paths.push_back(*joined);
  }
}

std::vector<std::string> TaskTempDirs(const core::Task& task, const core::Settings& s) {
  std::vector<std::string> out;
  if (!PlausibleID(task.id)) return out;
  std::vector<std::string> candidates;
  if (auto it = task.meta.find(core::meta::kTempDir); it != task.meta.end()) {
    candidates.push_back(it->second);
  }
  if (core::IsAbsFilePath(task.dir)) {
    candidates.push_back(core::CleanFilePath(task.dir) + "/.dovrik/" + task.id);
  }
  const std::string temp(core::TrimSpace(s.downloads.temp_dir));
  if (!temp.empty() && core::IsAbsFilePath(temp)) {
    candidates.push_back(core::CleanFilePath(temp) + "/" + task.id);
  }
  for (const std::string& c : candidates) {
    if (!core::IsAbsFilePath(c) || core::CleanFilePath(c) != c) continue;
    if (c.substr(c.find_last_of('/') + 1) != task.id || Has(out, c) || !IsDirNoLink(c)) continue;
    out.push_back(c);
  }
  return out;
}

void RemoveEmptyParents(const std::string& folder, const std::string& deleted) {
  for (std::string dir = platform::ParentDir(deleted);
       StrictlyIn(folder, dir) && ::rmdir(dir.c_str()) == 0; dir = platform::ParentDir(dir)) {
  }
}

}  // namespace

core::Result<void> Service::SecureDeleteTask(const core::Context& ctx, const std::string& id,
                                             std::string_view lang) {
  auto mgr = s_.EngineFor(lang);
  if (!mgr) return core::Fail(mgr.error());
  if (id.empty())
    return core::Fail(core::InvalidError("taskId", "{}", Text(Msg::kTaskIDRequired, lang)));
  auto task = (*mgr)->Tasks().GetTask(id);
  if (!task) return core::Fail(task.error());
  const auto settled = [](core::Status st) {
    return st == core::Status::kCompleted || st == core::Status::kFailed ||
           st == core::Status::kPaused;
  };
  if (!settled(task->status)) {
    if (auto paused = (*mgr)->Tasks().PauseTask(id); !paused) return core::Fail(paused.error());
    task = (*mgr)->Tasks().GetTask(id);
    if (!task) return core::Fail(task.error());
  }
  const std::shared_ptr<const core::Settings> s = s_.settings();
  const int passes = std::max<int>(1, static_cast<int>(s->organize.trash.secure_delete_passes));
  std::vector<std::string> paths = TaskOutputs(*task, *s);
  if (task->status != core::Status::kCompleted) {
    auto files =
        s_.outputs != nullptr ? s_.outputs->TaskOutputs(id) : (*mgr)->Contents().TaskFiles(id);
    if (files) AppendTransferFiles(paths, *task, *files);
  }
  std::vector<core::Error> failures;
  const std::string folder = OutputFolder(*task);
  for (const std::string& path : paths) {
    if (auto r = trash_.RemovePath(ctx, path, passes); !r) {
      failures.push_back(r.error());
      continue;
    }
    RemoveEmptyParents(folder, path);
  }
  for (const std::string& dir : TaskTempDirs(*task, *s)) {
    if (auto r = trash_.RemovePath(ctx, dir, passes); !r) failures.push_back(r.error());
  }
  if (!failures.empty()) return core::Fail(core::Join(std::move(failures)));
  return (*mgr)->Tasks().RemoveTask(id,
                                    {.delete_files = true, .trash = false, .keep_history = true});
}

}  // namespace dovrik::organize
