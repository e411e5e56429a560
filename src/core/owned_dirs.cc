/*
 * Keeps a task's owned folders as one newline-separated text in its meta and compares paths after
 * cleaning them. AddOwnedDir appends what OwnsDir does not find yet, and RelocateOwnedDirs
 * rewrites the whole list. RelWithin decides containment for both relocation and protection.
 * Recording a folder does not consult IsProtectedDir; that question is left to the caller.
 */
#include "core/owned_dirs.h"

#include <vector>

#include "core/file_path.h"
#include "core/meta_keys.h"
#include "core/text.h"

namespace dovrik::core {

namespace {

std::vector<std::string> Lines(std::string_view value) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= value.size();) {
    size_t nl = value.find('\n', start);
    if (nl == std::string_view::npos) nl = value.size();
    out.emplace_back(value.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

const std::string* OwnedValue(const Task* task) {
  if (task == nullptr) return nullptr;
  auto it = task->meta.find(meta::kOwnedDirs);
  return it == task->meta.end() ? nullptr : &it->second;
}

}  // namespace

// A relative path of "." means base itself and a leading ".." component means outside, so both
// give nothing. A folder named "..x" inside base still counts, because only ".." alone or followed
// by "/" is refused.
std::optional<std::string> RelWithin(std::string_view base, std::string_view target) {
  auto rel = RelFilePath(base, target);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || IsAbsFilePath(*rel)) {
    return std::nullopt;
  }
  return rel;
}

bool OwnsDir(const Task* task, std::string_view dir) {
  const std::string* value = OwnedValue(task);
  if (value == nullptr || dir.empty()) return false;
  std::string clean = CleanFilePath(dir);
  for (const std::string& line : Lines(*value)) {
    if (!line.empty() && CleanFilePath(line) == clean) return true;
  }
  return false;
}

void AddOwnedDir(Task* task, std::string_view dir) {
  if (task == nullptr || dir.empty() || !IsAbsFilePath(dir) ||
      dir.find_first_of("\r\n") != std::string_view::npos || OwnsDir(task, dir)) {
    return;
  }
  std::string clean = CleanFilePath(dir);
  const std::string* current = OwnedValue(task);
  size_t now = current ? current->size() : 0;
  // The 1 stands for the line break and is counted even for the first entry, so a lone folder may
  // have at most 16,383 bytes. Returning before operator[] leaves no empty entry in the meta.
  if (clean.size() + now + 1 > kMaxOwnedDirsBytes) return;
  std::string& value = task->meta[meta::kOwnedDirs];
  if (!value.empty()) value += '\n';
  value += clean;
}

void RelocateOwnedDirs(Task* task, std::string_view old_dir, std::string_view new_dir) {
  const std::string* value = OwnedValue(task);
  if (value == nullptr || value->empty() || old_dir.empty() || new_dir.empty()) return;
  std::string from = CleanFilePath(old_dir), to = CleanFilePath(new_dir);
  std::string out;
  bool first = true;
  for (std::string line : Lines(*value)) {
    if (!line.empty()) {
      // With a move from /d/a to /e/b, the line /d/a becomes /e/b and /d/a/x becomes /e/b/x, while
      // /d/ab stays as it is.
      if (CleanFilePath(line) == from) {
        line = to;
      } else if (auto rel = RelWithin(from, line)) {
        line = JoinFilePath(to, *rel);
      }
    }
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  task->meta[meta::kOwnedDirs] = std::move(out);
}

bool IsProtectedDir(const Settings* settings, std::string_view dir) {
  if (settings == nullptr || dir.empty()) return false;
  std::string root_dir(TrimSpace(settings->downloads.default_dir));
  std::vector<std::string> roots = {root_dir, std::string(TrimSpace(settings->downloads.temp_dir))};
  for (const Category& c : settings->organize.categories) {
    std::string cdir(TrimSpace(c.dir));
    if (IsAbsFilePath(cdir)) {
      roots.push_back(cdir);
      continue;
    }
    // A relative category folder has a place only below the default folder. A category without a
    // folder stands for one of its own name, unless that name holds a separator.
    if (root_dir.empty()) continue;
    if (!cdir.empty()) {
      roots.push_back(JoinFilePath(root_dir, cdir));
    } else if (std::string_view name = TrimSpace(c.name);
               !name.empty() && name.find_first_of("/\\") == std::string_view::npos) {
      roots.push_back(JoinFilePath(root_dir, name));
    }
  }
  // Letter case is ignored: a folder written differently must not escape the protection.
  std::string folder = AsciiLower(CleanFilePath(dir));
  for (const std::string& root : roots) {
    if (root.empty() || !IsAbsFilePath(root)) continue;
    std::string r = AsciiLower(CleanFilePath(root));
    // Protection reaches upwards, not downwards: with the root /dl/files, both /dl/files and /dl
    // are protected, but /dl/files/x is not.
    if (folder == r || RelWithin(folder, r)) return true;
  }
  return false;
}

}  // namespace dovrik::core
