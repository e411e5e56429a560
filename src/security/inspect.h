// Content inspection of downloaded files: programs posing as documents, double extensions, names
// reversed on screen, declared installer types, and content that does not match its extension.
//
// File organization runs Inspect on every finished download and automation before it opens one. The
// inspection only reads the first 4096 bytes; it never changes, moves or deletes the file. All
// functions are pure over read-only tables and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::security {

// Warning codes, each reported at most once, in the order first found.
inline constexpr std::string_view kWarnExecutable = "executable";
inline constexpr std::string_view kWarnDoubleExtension = "double_extension";
inline constexpr std::string_view kWarnRTLOverride = "rtl_override";
inline constexpr std::string_view kWarnTypeMismatch = "type_mismatch";

struct Inspection {
  std::vector<std::string> warnings;
  core::Error err;  // "inspect: <cause>" when the file could not be read; the warnings found stay
};

// Judges name (the last element of path when empty), the declared mimeType (may be empty) and, when
// path is not empty, the file's first bytes. The file is opened without following a link at its end
// (a link is reported as a read failure); a directory or other non-regular file is judged by name
// and type only.
Inspection Inspect(std::string_view path, std::string_view name, std::string_view mime_type);

// Whether name holds U+061C, U+200E, U+200F, U+202A-U+202E or U+2066-U+2069. Invalid UTF-8 counts
// as no such character.
bool HasBidiControl(std::string_view name);

// Whether the last extension of name is a known document, image, audio, video or archive type.
bool IsOpenableName(std::string_view name);

// The content family of a file's first bytes ("pe", "elf", "zip", "text", ...; empty when unknown).
std::string_view DetectFamily(std::string_view head);
// Whether sniffing the first bytes yields text/plain.
bool IsPlainText(std::string_view head);

struct Extensions {
  std::string last;   // lower case, without the dot; empty when none
  std::string inner;  // the one before it
};
// "Invoice.PDF .exe" gives exe and pdf; "archive.tar.gz" gives gz and tar; trailing dots and spaces
// are ignored, as the target file system drops them.
Extensions LastExts(std::string_view name);

}  // namespace dovrik::security
