/*
 * Extracts an encrypted 7z set by running 7zz twice with the same password: one run lists the
 * entries, the other writes their contents to a pipe. ParseListing turns the first run's text into
 * ToolEntry records, whose count and sizes are checked against the limits before the second run
 * starts. The pipe carries no marks between files, so the listed order and sizes alone tell where
 * each file ends, and each must be read to its end before the next. When a read falls short, the
 * child's exit status and error output help decide which error is returned.
 */
#include "archive/internal/seven_zip_tool.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "archive/archive.h"
#include "archive/internal/check_reader.h"
#include "archive/internal/tool_run.h"
#include "archive/internal/zip_reader.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/sys_error.h"

namespace dovrik::archive::internal {

namespace {

constexpr size_t kMaxListing = 64 << 20;

// One record of the listing. An entry listed without a CRC keeps crc at 0, and mtime stays empty
// when no time could be parsed.
struct ToolEntry {
  std::string name;
  uint64_t size = 0;
  bool dir = false;
  bool link = false;
  uint32_t mode = 0;
  uint32_t crc = 0;
  FileTime mtime;
};

// The last line of 7-Zip's error output that says something.
std::string ToolMessage(const std::string& stderr_text) {
  std::istringstream lines(stderr_text);
  std::string line, best;
  while (std::getline(lines, line)) {
    // The first line with this prefix wins and ends the search. Without one the last non-empty
    // line is kept, and with no output at all the fallback text is returned.
    if (line.rfind("ERROR: ", 0) == 0) {
      best = line.substr(7);
      break;
    }
    if (!line.empty()) best = line;
  }
  return best.empty() ? "7zz failed" : best;
}

core::Error ToolError(const ToolRun& run, bool split) {
  std::string message = ToolMessage(run.Stderr());
  // Tested before split, so that a wrong password on a multi-volume set is not reported as a
  // missing volume.
  if (message.find("Wrong password") != std::string::npos) {
    return core::Annotate(ErrWrongPassword, message);
  }
  if (split) {
    return core::WithMessage(ErrMissingVolume, fmt::format("{} (or corrupted archive): {}",
                                                           ErrMissingVolume.Message(), message));
  }
  return core::Annotate(ErrCorrupted, message);
}

FileTime ParseModified(const std::string& text) {
  std::tm tm{};
  // Text after the seconds, such as a fraction, is left unread and does not fail the parse; an
  // empty or malformed value gives no time.
  if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return std::nullopt;
  // The listed time is taken as local time, and -1 lets mktime work out whether daylight saving
  // applied on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm));
}

uint32_t ParsePermissions(const std::string& attributes, bool& dir, bool& link) {
  // "A -rw-r--r--", "D drwxr-xr-x", or Windows letters only.
  size_t space = attributes.rfind(' ');
  std::string perms = space == std::string::npos ? "" : attributes.substr(space + 1);
  if (attributes.find('D') == 0) dir = true;
  // Without a ten-character Unix part the mode is a default: "D" alone gives 0755, "A" alone 0644.
  if (perms.size() != 10) return dir ? 0755 : 0644;
  if (perms[0] == 'd') dir = true;
  if (perms[0] == 'l') link = true;
  uint32_t mode = 0;
  // Nine flags map to bits 8 down to 0: "-rw-r--r--" sets bits 8, 7, 5 and 2, which is 0644.
  for (int i = 0; i < 9; ++i) {
    if (perms[1 + i] != '-') mode |= 1u << (8 - i);
  }
  return mode;
}

std::vector<ToolEntry> ParseListing(const std::string& listing) {
  std::vector<ToolEntry> entries;
  std::istringstream lines(listing);
  std::string line;
  bool in_entries = false;
  ToolEntry* current = nullptr;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // What comes before this rule describes the archive itself, including a Path line of its own
    // that must not become an entry.
    if (line == "----------") {
      in_entries = true;
      continue;
    }
    if (!in_entries) continue;
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) {
      if (line.rfind("Path =", 0) == 0) eq = 4;  // an empty value ends in "= "
      else continue;
    }
    std::string key = line.substr(0, eq);
    // For "Size = 5" eq is 4 and the value starts at 7. "Path =" has only 6 characters, so the
    // test keeps substr from throwing.
    std::string value = eq + 3 <= line.size() ? line.substr(eq + 3) : "";
    if (key == "Path") {
      entries.emplace_back();
      // Taken anew for each entry, since emplace_back may move the elements and leave an older
      // pointer dangling.
      current = &entries.back();
      current->name = value;
    } else if (current == nullptr) {
      continue;
    } else if (key == "Size") {
      current->size = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "Folder") {
      // Attributes may have marked the entry as a folder already, and a value other than "+" does
      // not undo that.
      current->dir = current->dir || value == "+";
    } else if (key == "Attributes") {
      current->mode = ParsePermissions(value, current->dir, current->link);
    } else if (key == "CRC") {
      current->crc = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
    } else if (key == "Modified") {
      current->mtime = ParseModified(value);
    }
  }
  return entries;
}

}  // namespace

core::Result<void> Extract7zWithTool(Extractor& writer, const std::vector<std::string>& volumes,
                                     bool split) {
  const char* path_env = std::getenv("PATH");
  auto tool = platform::LookPath("7zz", path_env ? path_env : "");
  if (!tool) {
    return core::Fail(core::Annotate(
        ErrUnsupported, "encrypted 7z archives need the 7-Zip program (7zz), which was not found"));
  }
  const std::string& password = writer.Opts().password;
  // The list must not be empty. Only the first volume is named on the command line.
  const std::string& archive = volumes.front();

  // The listing, read whole (bounded).
  std::string listing;
  {
    ToolRun list;
    // The "--" ends the switches, so an archive path that begins with a dash is still taken as a
    // path.
    if (auto r = list.Start({*tool, "l", "-slt", "-bd", "--", archive}, password + "\n"); !r)
      return core::Fail(r.error());
    auto text = list.ReadAll(kMaxListing, "the 7z listing");
    if (!text) return core::Fail(text.error());
    listing = std::move(*text);
    // The output is read before the wait, because a child blocked on a full pipe would not exit. A
    // listing from a failed run is not parsed.
    if (list.Wait(false) != 0) return core::Fail(ToolError(list, split));
  }
  std::vector<ToolEntry> entries = ParseListing(listing);
  if (static_cast<int64_t>(entries.size()) > writer.MaxFiles()) {
    return core::Fail(core::Annotate(
        ErrLimit, fmt::format("{} entries, the limit is {}", entries.size(), writer.MaxFiles())));
  }
  uint64_t total = 0;
  for (const ToolEntry& e : entries) {
    // Tested before the addition, so that a size above the ceiling never enters total.
    if (e.size > kMaxZipEntryBytes) {
      return core::Fail(
          core::Annotate(ErrLimit, fmt::format("{} declares {} bytes", QuoteName(e.name), e.size)));
    }
    total += e.size;
  }
  if (auto r = writer.Declare(static_cast<int64_t>(total)); !r) return core::Fail(r.error());

  ToolRun run;
  if (auto r = run.Start({*tool, "x", "-so", "-bd", "--", archive}, password + "\n"); !r)
    return core::Fail(r.error());
  for (const ToolEntry& e : entries) {
    // A cancelled context skips the entry's work and takes the error path below, which still waits
    // for the child.
    core::Error err = writer.Ctx().Err();
    if (!err) {
      if (e.dir) {
        if (auto r = writer.Dir(e.name, e.mode); !r) err = r.error();
      } else {
        PipeReader data(run.Out(), e.size, "7zz output");
        if (e.link) {
          // A link's target is its data. Of 5000 bytes the first 4097 are kept and the other 903
          // drained.
          std::string target(std::min<uint64_t>(e.size, 4097), '\0');
          size_t have = 0;
          while (!err && have < target.size()) {
            auto got = data.Read(target.data() + have, target.size() - have);
            if (!got) err = got.error();
            else if (*got == 0) break;
            else have += *got;
          }
          // Whatever is left of a long target is read past.
          char sink[4096];
          while (!err) {
            auto got = data.Read(sink, sizeof sink);
            if (!got) err = got.error();
            else if (*got == 0) break;
          }
          target.resize(have);
          if (auto r = err ? core::Result<void>() : writer.Symlink(e.name, target); !r) {
            err = r.error();
          }
        } else {
          CheckReader checked(data, e.crc, e.crc != 0, static_cast<int64_t>(e.size), nullptr);
          auto r = writer.File(e.name, e.mode, static_cast<int64_t>(e.size), e.mtime, checked);
          if (!r) err = r.error();
        }
      }
    }
    if (err) {
      // The child's own failure (a wrong password, damage) explains a short stream best.
      bool short_stream = core::Is(err, ErrUnexpectedEnd) || core::Is(err, ErrChecksumMismatch);
      // A short or mismatching stream may be the child's doing, so the wait gets false, as after a
      // complete run, and a non-zero status then replaces the reader's error.
      int status = run.Wait(!short_stream);
      if (short_stream && status != 0) return core::Fail(ToolError(run, split));
      if (core::Is(err, ErrChecksumMismatch))
        return core::Fail(ChecksumError(/*password=*/true, err));
      if (core::Is(err, ErrUnexpectedEnd))
        return core::Fail(core::Annotate(ErrCorrupted, err.Message()));
      return core::Fail(err);
    }
  }
  // The child can still report a failure after the last entry's bytes have arrived, so its status
  // has the final word.
  if (run.Wait(false) != 0) return core::Fail(ToolError(run, split));
  return {};
}

}  // namespace dovrik::archive::internal
