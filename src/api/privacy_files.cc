/*
 * Measures a folder tree and empties the log folder, using the error_code forms of the filesystem
 * calls so that a file changing meanwhile does not throw. DirUsage skips what it cannot read and
 * returns what it counted, while ClearLogFiles works through the entries and reports its failures
 * together.
 */
#include "api/privacy_files.h"

#include <filesystem>
#include <vector>

#include <re2/re2.h>

#include "security/safe_path.h"

namespace dovrik::api {

namespace fs = std::filesystem;

DirUsageTotals DirUsage(const std::string& folder, int64_t max_entries) {
  DirUsageTotals totals;
  if (folder.empty()) return totals;
  // A list of folders still to visit replaces recursion, so deep trees do not use up the call
  // stack.
  std::vector<fs::path> pending = {fs::path(folder)};
  int64_t visited = 0;
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;  // unreadable or missing: skipped
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // With a cap of 4, the fifth entry ends the walk and the totals so far are returned.
      if (++visited > max_entries) return totals;
      std::error_code status_ec;
      // Looks at the link itself, which is neither folder nor regular file, so links cannot cause
      // loops or count files outside the tree.
      fs::file_status status = it->symlink_status(status_ec);
      if (status_ec) continue;
      if (fs::is_directory(status)) {
        pending.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        std::error_code size_ec;
        auto size = it->file_size(size_ec);
        if (size_ec) continue;
        totals.bytes += static_cast<int64_t>(size);
        ++totals.files;
      }
    }
  }
  return totals;
}

core::Result<void> ClearLogFiles(const std::string& folder) {
  // Matches anywhere in the name: "x-2026-01-02T03-04-05.678.log" is a backup, "x-2026-01-02.log"
  // is not.
  static const RE2 kRotated(R"(-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3})");
  if (folder.empty()) return {};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return core::Fail(core::Errorf("list {}: {}", folder, ec.message()));
  std::vector<core::Error> failures;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      failures.push_back(core::Errorf("list {}: {}", folder, ec.message()));
      break;
    }
    std::error_code status_ec;
    if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    std::string path = it->path().string();
    if (!security::IsWithin(folder, path)) continue;
    std::string name = it->path().filename().string();
    std::error_code change_ec;
    if (RE2::PartialMatch(name, kRotated) || name.ends_with(".gz")) {
      fs::remove(it->path(), change_ec);
    } else {
      fs::resize_file(it->path(), 0, change_ec);
    }
    // A file that vanished after it was listed counts as cleared.
    if (change_ec && change_ec != std::errc::no_such_file_or_directory) {
      failures.push_back(core::Errorf("{}: {}", path, change_ec.message()));
    }
  }
  if (failures.empty()) return {};
  return core::Fail(core::Join(std::move(failures)));
}

}  // namespace dovrik::api
