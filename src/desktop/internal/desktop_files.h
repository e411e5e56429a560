// The text of the desktop's own files that the registrations use: desktop entries (the
// "[Desktop Entry]" group of key=value lines) and mimeapps.list (its "[Default Applications]"
// group, one MIME type to a ';'-separated list of entries, the first being the default). Edits
// rewrite one line and keep every other line byte for byte. FileStore is the seam through which
// the files are read and written, so that tests can fail chosen writes.
//
// The text functions are pure; SystemFileStore keeps no state. All are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::desktop {

class FileStore {
 public:
  virtual ~FileStore() = default;
  // The content, or none when the file does not exist.
  [[nodiscard]] virtual core::Result<std::optional<std::string>> Read(const std::string& path) = 0;
  // Replaces the file whole (its folder made when missing).
  [[nodiscard]] virtual core::Result<void> Write(const std::string& path,
                                                 std::string_view data) = 0;
  // Removes the file; a missing one is success.
  [[nodiscard]] virtual core::Result<void> Remove(const std::string& path) = 0;
};

// The files themselves: at most 1 MiB read from a regular file; written atomically (0644).
class SystemFileStore final : public FileStore {
 public:
  core::Result<std::optional<std::string>> Read(const std::string& path) override;
  core::Result<void> Write(const std::string& path, std::string_view data) override;
  core::Result<void> Remove(const std::string& path) override;
};

// The raw value of key in the group of text (white space around '=' ignored), or none.
std::optional<std::string> GroupValue(std::string_view text, std::string_view group,
                                      std::string_view key);
// text with key's line of group set to "key=value" (a line present keeps what stands before its
// value, so a value put back restores the line as it was), or removed when value is none. A
// missing line goes after the group's last line; a missing group is added at the end.
std::string SetGroupValue(std::string_view text, std::string_view group, std::string_view key,
                          const std::optional<std::string>& value);

// The first entry of a mimeapps.list value ("a.desktop;b.desktop;" gives "a.desktop").
std::string FirstItem(std::string_view list_value);

// A desktop entry's list of strings: each item escaped ('\\', ';' and spaces) and followed by ';'.
std::string EncodeList(const std::vector<std::string>& items);
std::vector<std::string> DecodeList(std::string_view value);

// An Exec argument: as it is when it holds no character the format reserves (space, quotes,
// '\\', '$', '`', '#', ';', '*', '?', '~', '<', '>', '|', '&', parentheses); otherwise in double
// quotes with '"', '`', '$' and '\\' escaped inside, then the string escape of '\\' of the
// format.
std::string ExecArgument(std::string_view arg);

}  // namespace dovrik::desktop
