// Taking the wanted executables out of a verified release archive (gzip-compressed tar or zip)
// into a staging folder, each under its bare name, and checking that a staged file is an
// executable for the system and processor this program was built for. Nothing is written outside
// the destination; partial files of a failed extraction stay for the caller, whose staging folder
// goes as a whole. Pure functions over the given files, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "archive/entry_walk.h"
#include "core/error.h"

namespace dovrik::updater {

inline constexpr int64_t kMaxExtractedBytes = int64_t{512} << 20;
inline constexpr int64_t kMaxTarStreamBytes = int64_t{4} << 30;
inline constexpr int kMaxArchiveEntries = 10'000;

// Wanted name -> path of the extracted file in the destination.
using Extracted = std::map<std::string, std::string>;

// The wanted executables of the archive in fd (size bytes, read from offset 0) written into dest.
// Errors are task errors of operation extract: corrupted "the update archive is too short", "the
// update archive is neither a tar.gz nor a zip file", "invalid gzip data", "invalid tar data",
// "invalid zip data", "too many entries in the update archive" (a tar's 10,000th entry, a zip of
// more than 10,000), "<name> is too large", "invalid zip entry <name>", "the update archive
// contains <name> twice", "<name>: <n> bytes extracted, <m> expected"; io for creating a file.
[[nodiscard]] core::Result<Extracted> ExtractExecutables(int fd, int64_t size,
                                                         const std::string& dest,
                                                         const std::set<std::string>& names);

// The wanted name an archive entry stands for, or "": backslashes read as slashes, names that are
// absolute, hold a NUL or climb out refused, at most one folder above the file, exact case.
std::string WantedEntry(std::string_view name, const std::set<std::string>& wanted);

// Writes one entry of the declared size as dest/name (created exclusively, mode 0700) and adds it
// to extracted. The first failure of the copy (through a cap of size + 1), the count, the flush
// and the close wins.
[[nodiscard]] core::Result<void> WriteEntry(Extracted& extracted, const std::string& dest,
                                            const std::string& name, int64_t size,
                                            archive::EntryData& data);

// Whether the file at path is an executable for system ("linux": ELF; "windows": PE; "darwin":
// Mach-O, thin or fat) and processor, from its headers only. Errors are task errors of operation
// verify: io for opening; corrupted "<file> is not an executable for <system>" and "<file> is
// built for <machine>, not for <system>/<processor>". A processor of no table is not compared.
[[nodiscard]] core::Result<void> CheckExecutableFormat(const std::string& path,
                                                       std::string_view system,
                                                       std::string_view processor);

}  // namespace dovrik::updater
