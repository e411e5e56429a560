// Lines of FTP directory listings: the facts of "MLSD" and the Unix and DOS forms of "LIST".
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace dovrik::ftpdl {

enum class EntryType { kFile, kDir, kLink };

struct ListEntry {
  std::string name;
  EntryType type = EntryType::kFile;
  int64_t size = 0;
  core::Time time{};  // zero when the line gave none
};

// One "MLSD" line ("fact=value;...; name"); none for the listed folder itself, its parent, and
// lines without a name.
std::optional<ListEntry> ParseMLSDLine(std::string_view line);

// One "LIST" line in the Unix or the DOS form; none for lines of neither form ("total 12").
// Times without a year are placed in the last year up to now (a day's leeway).
std::optional<ListEntry> ParseListLine(std::string_view line, core::Time now);

}  // namespace dovrik::ftpdl
