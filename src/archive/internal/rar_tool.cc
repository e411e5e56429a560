/*
 * Unpacks a RAR set through two child processes: lsar supplies a JSON listing, and unar supplies
 * file data on a pipe. The header walk in RarScan decides names, links, sizes and checksums; the
 * listing adds folder flags, Unix modes and times once ReadListing has matched it entry by entry.
 * ExtractRarWithTool then declares the total size and goes through the entries again, cutting the
 * pipe into files by their header sizes. That works only while the indexes passed to unar and the
 * files read from the pipe are the same entries in the same order.
 */
#include "archive/internal/rar_tool.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "archive/archive.h"
#include "archive/internal/check_reader.h"
#include "archive/internal/tool_run.h"
#include "archive/internal/zip_reader.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/process.h"

namespace dovrik::archive::internal {

namespace {

constexpr size_t kMaxRarListing = 64 << 20;
constexpr int kRarUnixHost = 1;

// What the listing adds to a walked header. A mode of 0 means that no Unix mode was given, and an
// empty mtime that the date did not parse.
struct ListedEntry {
  size_t index = 0;
  bool dir = false;
  uint32_t mode = 0;
  FileTime mtime;
};

// "2023-11-14 22:13:20 +0000".
FileTime ParseListedTime(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S %z", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC whatever zone strptime found, so the offset comes off
  // afterwards: 23:13:20 +0100 is taken as 23:13:20 UTC, less 3600 seconds, which gives 22:13:20
  // UTC. The offset is saved first because timegm may overwrite tm.
  const long offset = tm.tm_gmtoff;
  return std::chrono::system_clock::from_time_t(::timegm(&tm) - offset);
}

core::Error DisagreeError(const std::string& detail) {
  return core::Annotate(ErrCorrupted,
                        fmt::format("unar lists the archive otherwise than its headers: {}", detail));
}

// The last line of unar's error output that says something.
core::Error UnarError(const ToolRun& run, std::string_view program) {
  std::istringstream lines(run.Stderr());
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!core::TrimSpace(line).empty()) last = std::string(core::TrimSpace(line));
  }
  return core::Annotate(ErrCorrupted, last.empty() ? fmt::format("{} failed", program) : last);
}

// The listing's entries, checked against the walk: one per header, in order, with its name, and
// each regular file's size as the header gives it.
core::Result<std::vector<ListedEntry>> ReadListing(const std::string& text, const RarScan& scan) {
  auto doc = core::ParseJson(text);
  if (!doc || !doc->is_object() || !(*doc)["lsarContents"].is_array()) {
    return core::Fail(DisagreeError("the listing is not lsar's JSON"));
  }
  const core::Json& contents = (*doc)["lsarContents"];
  if (contents.size() != scan.entries.size()) {
    return core::Fail(DisagreeError(
        fmt::format("{} entries against {}", contents.size(), scan.entries.size())));
  }
  std::vector<ListedEntry> out;
  for (size_t i = 0; i < contents.size(); ++i) {
    const core::Json& e = contents[i];
    const RarHeader& header = scan.entries[i];
    // A missing XADIndex defaults to -1, which equals no position, so it fails here too. This
    // match by position is what later lets a listed index select its header in scan.entries.
    if (!e.is_object() || e.value("XADFileName", std::string()) != header.name ||
        e.value("XADIndex", int64_t{-1}) != static_cast<int64_t>(i)) {
      return core::Fail(DisagreeError(fmt::format("entry {} is not {}", i, QuoteName(header.name))));
    }
    // The walk refused every encrypted entry; unar must not see one either.
    if (e.value("XADIsEncrypted", 0) != 0) {
      return core::Fail(DisagreeError(fmt::format("{} is encrypted", QuoteName(header.name))));
    }
    ListedEntry entry{.index = i};
    entry.dir = e.value("XADIsDirectory", 0) != 0;
    // The attributes are a Unix mode only when the host is Unix. The mask drops the file type
    // bits, so 0100644 becomes 0644.
    if (e.value("RAR5OS", -1) == kRarUnixHost) {
      entry.mode = static_cast<uint32_t>(e.value("RAR5Attributes", int64_t{0})) & 07777;
    }
    entry.mtime = ParseListedTime(e.value("XADLastModificationDate", std::string()));
    if (!entry.dir && header.link_type == 0 &&
        e.value("XADFileSize", int64_t{-1}) != header.size) {
      return core::Fail(DisagreeError(fmt::format("the size of {}", QuoteName(header.name))));
    }
    out.push_back(entry);
  }
  return out;
}

}  // namespace

bool NeedsRarTool(const RarScan& scan) {
  bool big = false;
  for (const RarHeader& h : scan.entries) {
    // Without a size there is no telling where a file's bytes end on the shared pipe, so one such
    // entry rules the tool out, however large the dictionaries are.
    if (h.link_type == 0 && h.size < 0) return false;
    big = big || h.dictionary > kLibarchiveRarDictionary;
  }
  return big;
}

core::Result<void> ExtractRarWithTool(Extractor& writer, const std::vector<std::string>& volumes,
                                      const RarScan& scan) {
  const char* path_env = std::getenv("PATH");
  auto lsar = platform::LookPath("lsar", path_env ? path_env : "");
  auto unar = platform::LookPath("unar", path_env ? path_env : "");
  if (!lsar || !unar) {
    return core::Fail(core::Annotate(
        ErrUnsupported,
        "RAR archives with a dictionary above 64 MiB need unar and lsar (package unar), which "
        "were not found"));
  }
  const std::string& archive = volumes.front();
  if (static_cast<int64_t>(scan.entries.size()) > writer.MaxFiles()) {
    return core::Fail(core::Annotate(
        ErrLimit, fmt::format("more than {} entries", writer.MaxFiles())));
  }

  std::vector<ListedEntry> listed;
  {
    ToolRun list;
    // The archive's path is absolute, so it cannot be read as an option.
    if (auto r = list.Start({*lsar, "-j", "-nr", archive}, std::nullopt); !r) {
      return core::Fail(r.error());
    }
    // The output is read before waiting, since a child blocked on a full pipe would not exit.
    auto text = list.ReadAll(kMaxRarListing, "the RAR listing");
    if (!text) return core::Fail(text.error());
    if (list.Wait(false) != 0) return core::Fail(UnarError(list, "lsar"));
    auto read = ReadListing(*text, scan);
    if (!read) return core::Fail(read.error());
    listed = std::move(*read);
  }
  uint64_t total = 0;
  std::vector<std::string> argv = {*unar, "-o", "-", "-q", "-nr", "-forks", "skip", "-i", archive};
  for (const ListedEntry& e : listed) {
    const RarHeader& h = scan.entries[e.index];
    // Only regular files are requested, by archive index. For a folder, a file, a link and a file
    // in that order, 1 and 3 are appended and argv grows from 9 to 11 elements.
    if (e.dir || h.link_type != 0) continue;
    if (static_cast<uint64_t>(h.size) > kMaxZipEntryBytes) {
      return core::Fail(core::Annotate(
          ErrLimit, fmt::format("{} declares {} bytes", QuoteName(h.name), h.size)));
    }
    total += static_cast<uint64_t>(h.size);
    argv.push_back(std::to_string(e.index));
  }
  // Comes before unar starts, so a total above the writer's limit costs no decoding.
  if (auto r = writer.Declare(static_cast<int64_t>(total)); !r) return core::Fail(r.error());

  ToolRun run;
  // Nine elements are fixed, so a larger count means that at least one index was added. With only
  // links and folders there is no data to read, and unar is not started.
  const bool any_file = argv.size() > 9;
  if (any_file) {
    if (auto r = run.Start(argv, std::nullopt); !r) return core::Fail(r.error());
  }
  for (const ListedEntry& e : listed) {
    const RarHeader& h = scan.entries[e.index];
    core::Error err = writer.Ctx().Err();
    if (!err) {
      core::Result<void> done;
      if (h.link_type == kRarLinkUnix) {
        done = writer.Symlink(h.name, h.link_target);
      } else if (h.link_type == kRarLinkHard || h.link_type == kRarLinkCopy) {
        done = writer.Skip(h.name, "hard link");
      } else if (h.link_type != 0) {
        done = writer.Skip(h.name, "Windows symbolic link or junction");
      } else if (e.dir) {
        done = writer.Dir(h.name, e.mode);
      } else {
        // The reader is bounded by the header's size because the next file's bytes follow directly
        // in the same pipe. With sizes 5 and 7, the first reader covers bytes 0 to 4 and the
        // second 5 to 11.
        PipeReader data(run.Out(), static_cast<uint64_t>(h.size), "unar output");
        CheckReader checked(data, h.crc, h.has_crc, h.size, nullptr);
        done = writer.File(h.name, e.mode != 0 ? e.mode : 0644, h.size, e.mtime, checked);
      }
      if (!done) err = done.error();
    }
    if (err) {
      // unar's own failure explains a short stream best.
      const bool short_stream = core::Is(err, ErrUnexpectedEnd);
      // The status is used only for a short stream. After a checksum, writer or context error,
      // that error is reported whatever unar's exit status was.
      const int status = run.Wait(!short_stream);
      if (short_stream && status != 0) return core::Fail(UnarError(run, "unar"));
      if (core::Is(err, ErrChecksumMismatch)) return core::Fail(ChecksumError(false, err));
      if (short_stream) return core::Fail(core::Annotate(ErrCorrupted, err.Message()));
      return core::Fail(err);
    }
  }
  // A nonzero exit fails the extraction even when each file arrived with its full size and
  // matching checksum.
  if (any_file && run.Wait(false) != 0) return core::Fail(UnarError(run, "unar"));
  return {};
}

}  // namespace dovrik::archive::internal
