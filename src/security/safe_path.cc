// SafeJoin, IsWithin and the link checks behind them.
#include "security/safe_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "security/internal/paths.h"

namespace dovrik::security {

using internal::Absolute;
using internal::LinkMemo;
using internal::Parent;
using internal::PathRefusalError;

// What a SafeJoiner keeps between joins; SafeJoin runs without one.
struct internal::LinkMemo {
  // Meaningful only while root_known is true.
  std::string resolved_root;
  bool root_known = false;
  // Keys are the paths as joined, not their resolved forms. The set is emptied when it reaches
  // kMaxCleanFolders, which costs only repeated resolving.
  std::unordered_set<std::string> clean;  // folders found to resolve inside the root
};

namespace {

// realpath(3) into a string; errno is kept on failure.
bool RealPath(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return false;
  out = buf;
  return true;
}

// The links of path resolved as far as it exists, the rest appended lexically.
core::Result<std::string> ResolveExisting(const std::string& path) {
  // Names are stripped from the end until realpath succeeds, then put back in reverse. If only
  // /data exists, /data/not/yet collects yet, then not, and becomes the resolved /data plus
  // /not/yet.
  std::string prefix = path;
  std::vector<std::string> rest;
  while (true) {
    std::string resolved;
    if (RealPath(prefix, resolved)) {
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        resolved += (resolved == "/" ? "" : "/") + *it;
      }
      return resolved;
    }
    // Only a missing name allows climbing on. Other errors, such as a link loop or a denied
    // folder, end the resolving.
    if (errno != ENOENT) return core::Fail(core::Errorf("resolve {}", prefix));
    std::string parent = Parent(prefix);
    if (parent == prefix) return path;
    // Drops the parent and its slash: /data/x loses 6 characters and leaves x. Under "/" the
    // parent is itself the slash, so only 1 goes.
    rest.push_back(prefix.substr(parent == "/" ? 1 : parent.size() + 1));
    prefix = parent;
  }
}

constexpr size_t kMaxCleanFolders = 4096;

// Finds the deepest existing part of path, resolves it and requires the result to lie inside the
// resolved root. memo may be null, and then nothing is remembered.
core::Result<void> CheckSymlinks(const std::string& root, const std::string& path, LinkMemo* memo) {
  std::string resolved_root_here;
  const std::string* resolved_root = &resolved_root_here;
  if (memo && memo->root_known) {
    resolved_root = &memo->resolved_root;
  } else {
    auto resolved = ResolveExisting(root);
    if (!resolved) return core::Fail(PathRefusalError("cannot resolve root directory"));
    resolved_root_here = std::move(*resolved);
    // Kept only once the root exists: until then it resolves lexically.
    struct stat root_st;
    if (memo && ::stat(root.c_str(), &root_st) == 0) {
      memo->resolved_root = resolved_root_here;
      memo->root_known = true;
    }
  }
  std::string existing = path;
  struct stat st;
  // lstat sees a dangling link as existing, so the climb stops on it. stat would fail there and
  // step past the link unnoticed.
  while (::lstat(existing.c_str(), &st) != 0) {
    std::string parent = Parent(existing);
    // The climb has left the root, so nothing below the root exists yet and there is no link to
    // test.
    if (parent == existing || !IsWithin(root, parent)) return {};
    existing = parent;
  }
  if (!IsWithin(root, existing)) return {};
  bool folder = S_ISDIR(st.st_mode);
  // lstat never reports a link as a directory, so a remembered folder whose own name is now a link
  // is resolved again.
  if (memo && folder && memo->clean.contains(existing)) return {};
  std::string resolved;
  if (!RealPath(existing, resolved)) {
    // lstat has just found this path, so ENOENT here means that the target of a link is missing.
    return core::Fail(PathRefusalError(errno == ENOENT
                                           ? "path goes through a dangling symbolic link"
                                           : "cannot resolve symbolic links"));
  }
  // Both sides are resolved, because the root may itself be reached through a link and would not
  // match textually.
  if (!IsWithin(*resolved_root, resolved)) {
    return core::Fail(
        PathRefusalError("path goes through a symbolic link leaving its root directory"));
  }
  if (memo && folder) {
    if (memo->clean.size() >= kMaxCleanFolders) memo->clean.clear();
    memo->clean.insert(existing);
  }
  // Directory junctions and other reparse points do not exist on this platform; symbolic links,
  // the only kind of link here, are fully covered above.
  return {};
}

// The name rules of a join, and the root made absolute.
core::Result<std::string> JoinNames(std::string_view root, std::string_view rel,
                                    std::string& abs_root) {
  if (root.empty()) return core::Fail(PathRefusalError("empty root directory"));
  // A C string ends at the first NUL, so system calls would test a shorter path than the one
  // returned.
  if (root.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos) {
    return core::Fail(PathRefusalError("path contains a NUL character"));
  }
  abs_root = Absolute(root);
  if (abs_root.empty()) return core::Fail(PathRefusalError("cannot resolve root directory"));
  auto elements = internal::RelativeElements(rel);
  if (!elements) return core::Fail(elements.error());
  std::string result = abs_root;
  for (const std::string& e : *elements) result += (result == "/" ? "" : "/") + e;
  if (!IsWithin(abs_root, result))
    return core::Fail(PathRefusalError("path escapes its root directory"));
  return result;
}

core::Result<std::string> Join(std::string_view root, std::string_view rel, LinkMemo* memo) {
  std::string abs_root;
  auto result = JoinNames(root, rel, abs_root);
  if (!result) return result;
  if (auto r = CheckSymlinks(abs_root, *result, memo); !r) return core::Fail(r.error());
  return result;
}

}  // namespace

bool IsWithin(std::string_view base, std::string_view target) {
  std::string b = Absolute(base), t = Absolute(target);
  if (b.empty() || t.empty()) return false;
  // "/" needs its own case: in /anything the character after the base is a letter, not a slash.
  if (b == t || b == "/") return true;
  // The slash makes the match end at a whole name: /data2 starts with /data but has a 2 at that
  // position.
  return t.size() > b.size() && t.compare(0, b.size(), b) == 0 && t[b.size()] == '/';
}

bool IsWindowsReserved(std::string_view name) {
  // Without a dot, find gives npos and the whole name is the stem. "NUL .log" gives "NUL ",
  // trimmed to NUL.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) {
    return false;
  }
  // The superscript digits take two bytes in UTF-8, so they are compared as strings. COM10 leaves
  // the tail 10, which matches neither form.
  std::string_view tail = std::string_view(upper).substr(3);
  return (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') || tail == "\u00B9" ||
         tail == "\u00B2" || tail == "\u00B3";
}

core::Result<std::string> SafeJoin(std::string_view root, std::string_view rel) {
  return Join(root, rel, nullptr);
}

core::Result<std::string> SafeJoinLexical(std::string_view root, std::string_view rel) {
  std::string abs_root;
  return JoinNames(root, rel, abs_root);
}

// Does not touch the file system; the root is first resolved by a join.
SafeJoiner::SafeJoiner(std::string root)
    : root_(std::move(root)), memo_(std::make_unique<LinkMemo>()) {}
SafeJoiner::~SafeJoiner() = default;

core::Result<std::string> SafeJoiner::Join(std::string_view rel) {
  // Qualified, because a plain Join would find this member function instead of the helper.
  return security::Join(root_, rel, memo_.get());
}

}  // namespace dovrik::security
