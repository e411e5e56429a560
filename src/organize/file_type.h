// The closed table of the 76 content types that file organization recognizes from a file's bytes,
// and the extension sets derived from it that the name logic consults.
//
// Everything here is built once, on first use, and read-only afterwards: safe from any thread
// without locks.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dovrik::organize {

struct FileType {
  std::string Name;  // lower case identifier ("exe", "docx", "mpegts"), what detection answers
  // The canonical extension without dot, for renaming; empty for elf, macho, script, cfb and text,
  // which have no single right one.
  std::string Ext;
  // Every acceptable extension (lower case, no dot), Ext first when it is not empty.
  std::vector<std::string> Exts;
  bool Executable = false;  // a program, installer or package that runs code
  bool Text = false;        // a text format
};

// The 76 types in table order.
const std::vector<FileType>& FileTypes();

// The type named name, or null.
const FileType* TypeByName(std::string_view name);

// Every extension of any type, plus the temporary extensions (tmp, part, crdownload, ...) and the
// page extensions (php, asp, jsp, html, ...).
const std::set<std::string, std::less<>>& KnownExts();

// The extensions of the non-text types, less those that also name text formats (ts, js, py, ...)
// and the neutral bin, dat, data and raw.
const std::set<std::string, std::less<>>& NonTextExts();

}  // namespace dovrik::organize
