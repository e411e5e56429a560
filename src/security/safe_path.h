// Safe joining of outside paths under a root folder, file-name sanitizing, and opening beneath a
// root.
//
// Names and relative paths from outside (a server's file name, archive or torrent members,
// templates, plugins, users) go through SafeJoin before anything is written, and file names through
// SanitizeFilename. SafeJoin only checks: the file system may change between its answer and the use
// of the path, so code that opens what it joined should open it with OpenBeneath, which refuses to
// leave the root or follow any link at the moment of opening. Names are judged by Windows rules
// too, since downloaded files travel between systems. All functions are free of shared state and
// thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace dovrik::security {

namespace internal {
struct LinkMemo;
}  // namespace internal

// rel (separators "/" or "\") joined under root: the absolute, lexically clean path. Refusals are
// task errors of kind unsafe_path with op "path": absolute paths, volume names, ".." above the
// root, colons (alternate data streams), characters and device names reserved on Windows, names
// ending in a dot or a space, and symbolic links on the way that dangle or lead out of the root. A
// root that does not exist yet is accepted. Links are tested, not resolved, in the answer.
core::Result<std::string> SafeJoin(std::string_view root, std::string_view rel);

// SafeJoin's name rules only, links untested: for a path that is then opened with OpenBeneath,
// which refuses every link at the moment of opening. A caller whose open fails asks SafeJoin (or
// SafeJoiner) for the link refusals.
core::Result<std::string> SafeJoinLexical(std::string_view root, std::string_view rel);

// SafeJoin of many paths under one root, for a caller that then creates and opens them with
// OpenBeneath (which refuses every link at the moment of use): the root's links are resolved once
// it exists, and a folder on the way that an earlier join found to stay inside is not resolved
// again. One thread at a time.
class SafeJoiner {
 public:
  explicit SafeJoiner(std::string root);
  ~SafeJoiner();
  SafeJoiner(const SafeJoiner&) = delete;
  SafeJoiner& operator=(const SafeJoiner&) = delete;

  core::Result<std::string> Join(std::string_view rel);

 private:
  std::string root_;
  std::unique_ptr<internal::LinkMemo> memo_;
};

// Whether target is base itself or lies inside it, comparing absolute, lexically clean paths.
bool IsWithin(std::string_view base, std::string_view target);

// A usable file name of at most max bytes of UTF-8 (max <= 0 means 200): the last path element,
// without control and invisible characters, Windows-reserved characters as "_", in NFC, without
// leading ".." runs and trailing dots or spaces, "_" before device names and a leading "-",
// shortened keeping its extension. Never fails: an empty result becomes "download".
std::string SanitizeFilename(std::string_view name, int max = 0);

// Whether the name (its part before the first dot, without trailing spaces) is a device name that
// Windows reserves: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9 and COM/LPT with ¹ ² ³.
bool IsWindowsReserved(std::string_view name);

// Opens rel beneath root with open(2) flags (O_CLOEXEC is always added; O_CREAT uses mode),
// refusing at the moment of opening to follow any symbolic link below root or to leave it: openat2
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else a walk of O_NOFOLLOW
// opens from the root. rel must pass the name rules of SafeJoin first (its refusals come back
// unchanged); a link met on the way fails with "path goes through a symbolic link" (kind
// unsafe_path). Other failures are "open <path>: <reason>" with the errno kept as the text.
core::Result<platform::UniqueFd> OpenBeneath(std::string_view root, std::string_view rel, int flags,
                                             int mode = 0600);

// A root folder held open for many OpenBeneath calls, so that each one skips opening the root. The
// folder is the one the root named at Open, even if that path is moved or replaced later. Any
// thread.
class BeneathRoot {
 public:
  // The root's links are followed, as OpenBeneath does.
  static core::Result<BeneathRoot> Open(std::string_view root);
  // OpenBeneath(root, rel, flags, mode) beneath the held folder.
  core::Result<platform::UniqueFd> Open(std::string_view rel, int flags, int mode = 0600) const;

 private:
  BeneathRoot(std::string path, platform::UniqueFd dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  std::string path_;  // absolute and clean, for messages
  platform::UniqueFd dir_;
};

}  // namespace dovrik::security
