/*
 * Works on path text alone with '/' as the separator and never asks the file system, so symbolic
 * links are not followed. Joining and relating both go through CleanFilePath, which lets them
 * compare and combine paths in one normal form.
 */
#include "core/file_path.h"

#include <vector>

namespace dovrik::core {

namespace {

// Calls fn with each non-empty element of p, in order.
template <class Fn>
void ForEachElement(std::string_view p, Fn&& fn) {
  // Empty pieces are skipped, so "/a//b/" yields a and b.
  for (size_t start = 0; start < p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    if (slash > start) fn(p.substr(start, slash - start));
    start = slash + 1;
  }
}

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  ForEachElement(p, [&](std::string_view e) { out.push_back(e); });
  return out;
}

}  // namespace

bool IsAbsFilePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string CleanFilePath(std::string_view path) {
  const bool rooted = IsAbsFilePath(path);
  // Built in one pass into one buffer: paths are cleaned on every file a download touches.
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  const size_t base = out.size();
  // out up to here cannot be taken back: the root, or the ".." a relative path starts with.
  size_t fixed = base;
  // For "a/../../b": a is added, the first ".." removes it, the second has nothing to remove and
  // is kept with fixed moved to 2, and b gives "../b".
  ForEachElement(path, [&](std::string_view e) {
    if (e == ".") return;
    if (e == "..") {
      if (out.size() > fixed) {
        size_t cut = out.rfind('/');
        // The first element has no slash after base: for "/a/.." the slash found is the root's, at
        // 0 < 1, so out shrinks to "/".
        out.resize(cut == std::string::npos || cut < base ? base : cut);
        return;
      }
      // Nothing lies above the root, so "/../a" becomes "/a".
      if (rooted) return;
      if (out.size() > base) out += '/';
      out += e;
      fixed = out.size();
      return;
    }
    if (out.size() > base) out += '/';
    out += e;
  });
  return out.empty() ? "." : out;
}

std::string JoinFilePath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanFilePath(b);
  if (b.empty()) return CleanFilePath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  // An absolute b does not replace a: "/a" and "/b" give "/a/b".
  joined.append(a).append(1, '/').append(b);
  return CleanFilePath(joined);
}

std::optional<std::string> RelFilePath(std::string_view base, std::string_view target) {
  std::string b = CleanFilePath(base), t = CleanFilePath(target);
  if (b == t) return ".";
  if (IsAbsFilePath(b) != IsAbsFilePath(t)) return std::nullopt;
  // Left in place, "." would count as a folder and add a false "..".
  if (b == ".") b.clear();
  auto be = Elements(b), te = Elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  std::string out;
  for (size_t i = common; i < be.size(); ++i) {
    // The way back down from an unmatched ".." needs a folder name that the text does not hold.
    if (be[i] == "..") return std::nullopt;
    out += out.empty() ? ".." : "/..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace dovrik::core
