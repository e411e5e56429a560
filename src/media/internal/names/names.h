// Media file names and language tags, applied alike by every part of the media feature: a title
// becomes a safe file name with a given extension, and language tags from sites, manifests and
// settings are compared and turned into the three-letter codes media containers store.
//
// Pure functions over two constant tables; safe from any thread. A maximum length of 0 or less
// means 200 bytes.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::media::names {

// The title as a file-name stem: path separators, "|" and ":" turned into hyphens (":" as " - "),
// double quotes into apostrophes, "?*<>" removed, white space collapsed, " .-_" trimmed from the
// ends, then sanitized to at most max bytes. "media" when nothing usable is left.
std::string Clean(std::string_view title, int max);

// Clean(title) with the extension (trimmed, lower-cased, one leading "." dropped, at most 16
// bytes), the whole at most max bytes; at least 8 bytes stay for the stem. Without a usable
// extension the cleaned title alone.
std::string FileName(std::string_view title, std::string_view ext, int max);

// The primary subtag in lower case ("zh" of "zh-Hant-TW", "en" of "en_GB") when it is 2 to 8
// letters a-z; otherwise empty.
std::string PrimaryLang(std::string_view tag);

// The ISO 639-2/T code of the tag: the table's code of a two-letter language, a three-letter
// language as it is, and "und" for anything else.
std::string Lang3(std::string_view tag);

// Whether two tags name the same language: same primary subtag, or the same known three-letter
// code (so "fr" matches "fra"). An empty or invalid tag matches nothing.
bool LangMatches(std::string_view a, std::string_view b);

}  // namespace dovrik::media::names
