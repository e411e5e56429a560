// The rules that name a task's temporary folder, and the nearest existing folder of a path.
#include "engine/schedule.h"

#include <filesystem>

#include <sys/stat.h>

#include "core/meta_keys.h"
#include "core/text.h"

namespace dovrik::engine {

bool SafeID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > 128) return false;
  // Read as unsigned because, with a signed char, UTF-8 bytes from 128 up would be negative and
  // refused by the c <= 32 test.
  for (unsigned char c : id) {
    if (c <= 32 || c == 127) return false;
    if (std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  // Bytes beyond ASCII belong to characters that none of the refused ones can be.
  return true;
}

bool ValidTempDir(std::string_view path, std::string_view task_id) {
  if (!SafeID(task_id) || path.empty() || path.front() != '/') return false;
  std::filesystem::path p{std::string(path)};
  // Cleaning turns /kept/../t1 into /t1, which differs and is refused. A trailing slash survives
  // cleaning, but then the file name is empty and the last test refuses it.
  if (p.lexically_normal().string() != path) return false;
  return p.filename().string() == task_id;
}

std::string TempDirFor(const core::Task& task, const core::Settings& settings) {
  auto it = task.meta.find(core::meta::kTempDir);
  if (it != task.meta.end() && ValidTempDir(it->second, task.id)) return it->second;
  std::string common(core::TrimSpace(settings.downloads.temp_dir));
  if (!common.empty() && common.front() == '/') {
    return (std::filesystem::path(common).lexically_normal() / task.id).string();
  }
  return (std::filesystem::path(task.dir) / ".dovrik" / task.id).string();
}

std::string ExistingAncestor(std::string_view path) {
  std::filesystem::path p = std::filesystem::path(std::string(path)).lexically_normal();
  for (;;) {
    std::string s = p.string();
    // Without the trailing slash, parent_path steps up a real level: for /a/b/ it would only give
    // /a/b.
    if (s.size() > 1 && s.back() == '/') {
      s.pop_back();
      p = s;
    }
    struct stat st {};
    if (!s.empty() && ::stat(s.c_str(), &st) == 0) return s;
    auto parent = p.parent_path();
    // The root is its own parent, which ends the climb there; an empty path comes back as ".".
    if (parent == p || parent.empty()) return s.empty() ? std::string(".") : s;
    p = parent;
  }
}

}  // namespace dovrik::engine
