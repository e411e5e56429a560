/*
 * Splits and judges file names, and finds or takes a free name in a folder. Extension splitting is
 * the base for the rest: numbering, volume detection and the generic-name test all build on it, so
 * a change there moves all of them. Renaming tries the wanted name and then numbered ones, and
 * claims a name with a call that refuses to replace an existing file. Those calls go through a
 * replaceable set of functions held in one process-wide object, which is read at each rename.
 */
#include "organize/internal/names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/file_path.h"
#include "core/text.h"
#include "organize/internal/fs_seam.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "security/safe_path.h"
#include "segfile/move.h"

namespace dovrik::organize {

namespace internal {
namespace {

// The object is created on first use with the real calls. That creation is thread-safe, but later
// swaps take no lock, so no other thread may be using it during a swap.
FsOps& CurrentFs() {
  static FsOps ops = RealFs();
  return ops;
}

}  // namespace

FsOps RealFs() {
  return {.link = [](const char* from, const char* to) { return ::link(from, to); },
          .rename_no_replace =
              [](const std::string& src, const std::string& dst) {
                return segfile::RenameNoReplace(src, dst);
              }};
}

const FsOps& Fs() { return CurrentFs(); }

ScopedFs::ScopedFs(FsOps ops) : saved_(std::move(CurrentFs())) {
  // Calls the test left empty are filled with the real ones, not with those of an enclosing scope.
  // Nested scopes must end in reverse order, because each one restores what it found.
  FsOps real = RealFs();
  if (!ops.link) ops.link = real.link;
  if (!ops.rename_no_replace) ops.rename_no_replace = real.rename_no_replace;
  CurrentFs() = std::move(ops);
}

ScopedFs::~ScopedFs() { CurrentFs() = std::move(saved_); }

}  // namespace internal

namespace {

// Entries are lower case and start with the dot, as the suffix test in SplitExt expects. No entry
// is a suffix of another, so their order is free.
constexpr std::array<std::string_view, 7> kCompoundExts = {
    ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tar.lz", ".tar.lzma", ".tar.z"};

constexpr std::array<std::string_view, 24> kGenericNames = {
    "download", "downloads", "file",   "files",  "index", "default", "attachment", "untitled",
    "unnamed",  "get",       "dl",     "fetch",  "view",  "blob",    "data",       "export",
    "content",  "raw",       "output", "stream", "media", "noname",  "unknown",    "document"};

template <size_t N>
bool InTable(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

core::Error RenameError(std::string message, core::Error cause = core::Error()) {
  return core::NewError(core::ErrorKind::kIO, "rename", std::move(message), std::move(cause));
}

core::Error TooManyError() { return RenameError("too many files with the same name"); }

// Whether both paths name one file (device and inode), without following a final link.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // A path that cannot be examined counts as a different file, so a failed check never leads to
  // the case-only rename.
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

NameParts SplitExt(std::string_view name) {
  const std::string lower = core::AsciiLower(name);
  for (std::string_view compound : kCompoundExts) {
    // The strict size test keeps the base from being empty: "a.tar.gz" splits into "a" and
    // "tar.gz", while ".tar.gz" alone falls through to the last dot and gives ".tar" and "gz". The
    // lower-case copy serves matching alone; the parts keep their original case.
    if (name.size() > compound.size() && std::string_view(lower).ends_with(compound)) {
      const size_t cut = name.size() - compound.size();
      return {std::string(name.substr(0, cut)), std::string(name.substr(cut + 1))};
    }
  }
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden file and a final dot has nothing after it, so ".profile" and
  // "name." have no extension.
  if (dot != std::string_view::npos && dot != 0 && dot + 1 < name.size()) {
    std::string_view ext = name.substr(dot + 1);
    bool letter = false, ok = ext.size() <= 10;
    for (char c : ext) {
      letter = letter || IsAsciiLetter(c);
      ok = ok && (IsAsciiLetter(c) || IsAsciiDigit(c));
    }
    // At least one letter is required so that versions and volume numbers stay in the base:
    // "tool-1.2" has no extension, "clip.mp4" has "mp4".
    if (ok && letter) return {std::string(name.substr(0, dot)), std::string(ext)};
  }
  return {std::string(name), std::string()};
}

std::string LastExt(std::string_view name) {
  std::string ext = SplitExt(name).ext;
  if (size_t dot = ext.rfind('.'); dot != std::string::npos) ext.erase(0, dot + 1);
  return core::AsciiLower(ext);
}

std::string BaseName(std::string_view path) {
  // Without a slash the search returns npos, and adding one wraps it to 0, so the whole text is
  // returned. A path that ends in a slash gives an empty name.
  return std::string(path.substr(path.find_last_of('/') + 1));
}

std::string Numbered(std::string_view name, int64_t n) {
  // The number goes before the whole extension, so "a.tar.gz" with 2 becomes "a (2).tar.gz" and
  // keeps its type.
  NameParts parts = SplitExt(name);
  if (parts.ext.empty()) return fmt::format("{} ({})", parts.base, n);
  return fmt::format("{} ({}).{}", parts.base, n, parts.ext);
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat makes a dangling link count as taken. Any failure other than ENOENT also counts as
  // taken, because the name is then not known to be free.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The name is checked but not reserved, so another process can take it before the caller creates
// the file.
core::Result<std::string> FreePath(std::string_view dir, std::string_view name) {
  auto joined = security::SafeJoin(dir, name);
  if (!joined) return joined;
  if (!Exists(*joined)) return joined;
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    auto candidate = security::SafeJoin(dir, Numbered(name, n));
    if (!candidate) return candidate;
    if (!Exists(*candidate)) return candidate;
  }
  return core::Fail(TooManyError());
}

core::Result<std::string> RenameFree(const std::string& path, std::string_view new_name) {
  const internal::FsOps& fs = internal::Fs();
  const std::string clean = core::CleanFilePath(path);
  const std::string dir = platform::ParentDir(clean);
  for (int i = 0; i <= kMaxNumberedNames; ++i) {
    auto joined = security::SafeJoin(dir, i == 0 ? std::string(new_name) : Numbered(new_name, i));
    if (!joined) return joined;
    // The file already has this name. This also ends the search at a numbered name: "a (1).txt"
    // that should become "a.txt" stays as it is when "a.txt" is taken.
    if (*joined == clean) return clean;
    // A change of letter case on a file system that ignores it: both names are one file, so the
    // link below could only fail. Elsewhere the other name is another file and is skipped.
    if (core::AsciiLower(*joined) == core::AsciiLower(clean) && SameFile(*joined, clean)) {
      if (auto r = fs.rename_no_replace(clean, *joined); !r) {
        return core::Fail(RenameError("cannot rename the file", r.error()));
      }
      return joined;
    }
    // This check saves a pointless attempt, but the guarantee comes from link, which fails if the
    // name has appeared in the meantime.
    if (Exists(*joined)) continue;
    if (fs.link(clean.c_str(), joined->c_str()) == 0) {
      // The file has two names until the old one is removed. If that fails, the new name is taken
      // back so that the file is left as it was, and the error is recorded first because the
      // second unlink can overwrite errno.
      if (::unlink(clean.c_str()) != 0) {
        core::Error removal = platform::Errno("remove", clean);
        ::unlink(joined->c_str());
        return core::Fail(RenameError("cannot rename the file", removal));
      }
      return joined;
    }
    // errno is saved before Exists runs, since its lstat can change it.
    const int link_errno = errno;
    if (link_errno == EEXIST || Exists(*joined)) continue;
    // No hard links here (or a folder): a rename that refuses to replace, never a plain one.
    auto renamed = fs.rename_no_replace(clean, *joined);
    if (renamed) return joined;
    // A conflict means another creator took the name, so the next number is tried. Other errors
    // would not go away with a new number and end the search.
    if (core::Is(renamed.error(), core::ErrConflict)) continue;
    return core::Fail(RenameError("cannot rename the file", renamed.error()));
  }
  return core::Fail(TooManyError());
}

bool IsVolumeName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view digits = name.substr(dot + 1);
  // Up to four digits count as a volume number, and what precedes them must end in a known or
  // neutral extension. "report.2024" fails because "report" has none, while "set.zip.001" passes
  // if "zip" is known.
  if (digits.empty() || digits.size() > 4 ||
      !std::all_of(digits.begin(), digits.end(), IsAsciiDigit)) {
    return false;
  }
  const std::string ext = LastExt(name.substr(0, dot));
  return !ext.empty() && (KnownExts().contains(ext) || InTable(kNeutralExts, ext));
}

bool IsGenericName(std::string_view name, const FileType* type) {
  NameParts parts = SplitExt(name);
  const std::string ext = core::AsciiLower(parts.ext);
  // A name without an extension counts as generic whatever its base, except for volumes such as
  // "set.zip.001", whose digits SplitExt does not accept as an extension.
  if (ext.empty()) return !IsVolumeName(name);
  if (InTable(kTemporaryExts, ext)) return true;
  // A page extension on content known not to be HTML suggests the script's name, not the file's.
  // With no detected type the decision is left to the base.
  if (InTable(kPageExts, ext) && type != nullptr && type->name != "html") return true;
  return IsGenericBase(parts.base);
}

bool IsGenericBase(std::string_view base) {
  return InTable(kGenericNames, core::AsciiLower(core::TrimSpace(base)));
}

}  // namespace dovrik::organize
