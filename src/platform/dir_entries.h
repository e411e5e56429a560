// The entries of one folder in a stable order, for walks whose result must not depend on the
// order the file system lists them in.
#pragma once

#include <filesystem>
#include <vector>

namespace dovrik::platform {

// The entries of dir sorted by file name (byte order); an unreadable folder gives what was read
// before the failure, possibly nothing.
std::vector<std::filesystem::directory_entry> SortedEntries(const std::filesystem::path& dir);

}  // namespace dovrik::platform
