// File-name helpers that every file-handling part of file organization shares: a name split into
// base and extension (compound archive extensions kept whole), numbered variants ("report
// (2).pdf"), a free name in a folder, a rename within a folder that never replaces another file,
// and the recognition of names that say nothing about their content.
//
// Plain functions without state, safe from any thread. FreePath only finds a name: a caller that
// must not lose a race creates the file with an operation that refuses to replace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "organize/file_type.h"

namespace dovrik::organize {

// How many numbered names FreePath and RenameFree try after the name itself.
inline constexpr int kMaxNumberedNames = 9999;

struct NameParts {
  std::string base;
  std::string ext;  // without its dot, in the name's own letter case; empty when none
};

// The base and the extension of name. A compound extension (.tar.gz, .tar.bz2, .tar.xz, .tar.zst,
// .tar.lz, .tar.lzma, .tar.z) counts only on a longer name; otherwise the text after the last dot
// when the dot is neither first nor last and that text is 1 to 10 ASCII letters or digits with a
// letter among them. So ".bashrc", "notes.", "report.2024" and "photo.jpg~" have none.
NameParts SplitExt(std::string_view name);

// The last extension of name in lower case: "gz" of "a.tar.gz", empty without one.
std::string LastExt(std::string_view name);

// The last element of path (the text after its last "/").
std::string BaseName(std::string_view path);

// "base (n).ext", or "base (n)" without an extension.
std::string Numbered(std::string_view name, int64_t n);

// Whether anything lies at path, a dangling link included. A lookup that fails for another reason
// than a missing entry (access denied, a name too long) counts as existing, so such a path is never
// taken as free.
bool Exists(const std::string& path);

// A path in dir for name that nothing occupies now: name itself, else the first free numbered name.
// Errors: SafeJoin's refusals (kind unsafe_path) unchanged; after kMaxNumberedNames numbered names
// the task error io, op "rename", "too many files with the same name".
[[nodiscard]] core::Result<std::string> FreePath(std::string_view dir, std::string_view name);

// Renames the file or folder at path to new_name in the same folder, or to the first numbered name
// that is free, and answers the new path (path itself when new_name is its own name). Never
// replaces anything, even a file created meanwhile: the new name is taken by a hard link (or, where
// links are refused, by a rename that refuses to replace) and only then is the old name removed. A
// change of letter case only is a direct refusing rename, taken only when both names are one file.
// Errors: SafeJoin's refusals; io, op "rename", "cannot rename the file" (the cause kept) and
// "too many files with the same name". On failure the file stays at path, except when both the
// removal of path and of the new link fail.
[[nodiscard]] core::Result<std::string> RenameFree(const std::string& path,
                                                   std::string_view new_name);

// Whether name says nothing about the content: no extension (unless it is a volume name), a
// temporary extension, a server-page extension while type (the detected content, may be null) is
// not html, or a generic base such as "download" or "index".
bool IsGenericName(std::string_view name, const FileType* type);

// Whether base (trimmed, any letter case) is a name that says nothing: "download", "file",
// "index", "untitled", ...
bool IsGenericBase(std::string_view base);

// Whether name is a volume of a split file: 1 to 4 digits after a last dot that is not the first
// character, behind a known or neutral extension ("movie.mkv.001", "backup.bin.12").
bool IsVolumeName(std::string_view name);

}  // namespace dovrik::organize
