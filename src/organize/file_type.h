// The closed table of the 76 content types that file organization recognizes from a file's bytes,
// and the extension sets derived from it that the name logic consults.
//
// Everything here is built once, on first use, and read-only afterwards: safe from any thread
// without locks.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dovrik::organize {

struct FileType {
  std::string name;  // lower case identifier ("exe", "docx", "mpegts"), what detection answers
  // The canonical extension without dot, for renaming; empty for elf, macho, script, cfb and text,
  // which have no single right one.
  std::string ext;
  // Every acceptable extension (lower case, no dot), Ext first when it is not empty.
  std::vector<std::string> exts;
  bool executable = false;  // a program, installer or package that runs code
  bool text = false;        // a text format
};

// The word tables of file names that the extension sets take in (lower case, no dot).
inline constexpr std::array<std::string_view, 8> kTemporaryExts = {
    "tmp", "temp", "part", "partial", "crdownload", "download", "unknown", "dl"};
inline constexpr std::array<std::string_view, 20> kPageExts = {
    "php",  "php3", "php4", "php5", "phtml",  "asp", "aspx", "ashx", "axd",   "jsp",
    "jspx", "cgi",  "pl",   "do",   "action", "cfm", "html", "htm",  "shtml", "xhtml"};
// Extensions that say nothing about the content.
inline constexpr std::array<std::string_view, 4> kNeutralExts = {"bin", "dat", "data", "raw"};

// The 76 types in table order.
const std::vector<FileType>& FileTypes();

// The type named name, or null.
const FileType* TypeByName(std::string_view name);

// Every extension of any type, plus the temporary and the page extensions.
const std::set<std::string, std::less<>>& KnownExts();

// The extensions of the non-text types, less those that also name text formats (ts, js, py, ...)
// and the neutral extensions.
const std::set<std::string, std::less<>>& NonTextExts();

}  // namespace dovrik::organize
