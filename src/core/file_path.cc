#include "core/file_path.h"

#include <vector>

namespace dovrik::core {

namespace {

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  for (size_t start = 0; start < p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    if (slash > start) out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

bool IsAbsFilePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string CleanFilePath(std::string_view path) {
  bool rooted = IsAbsFilePath(path);
  std::vector<std::string_view> kept;
  for (std::string_view e : Elements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinFilePath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanFilePath(b);
  if (b.empty()) return CleanFilePath(a);
  return CleanFilePath(std::string(a) + "/" + std::string(b));
}

std::optional<std::string> RelFilePath(std::string_view base, std::string_view target) {
  std::string b = CleanFilePath(base), t = CleanFilePath(target);
  if (b == t) return ".";
  if (IsAbsFilePath(b) != IsAbsFilePath(t)) return std::nullopt;
  if (b == ".") b.clear();
  auto be = Elements(b), te = Elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  std::string out;
  for (size_t i = common; i < be.size(); ++i) {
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
