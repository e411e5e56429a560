/*
 * Collects a folder's entries without reporting errors, then sorts them by file name.
 */
#include "platform/dir_entries.h"

#include <algorithm>
#include <system_error>

namespace dovrik::platform {

std::vector<std::filesystem::directory_entry> SortedEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  // increment with an error code does not throw; a failure ends the loop and keeps the entries
  // already read.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

}  // namespace dovrik::platform
