/*
 * Edits key=value files as plain text and gives access to them on disk. GroupValue and
 * SetGroupValue both cut the text with SplitLines, find the group with FindGroup and match with
 * LineKey, so the line one reads is the line the other changes. They treat values as raw text;
 * EncodeList, DecodeList and ExecArgument deal with the escapes inside them.
 */
#include "desktop/internal/desktop_files.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/sys_error.h"

namespace dovrik::desktop {

namespace {

constexpr int64_t kMaxDesktopFile = 1 << 20;

// A line of text with its end ("\n" or nothing for the last one).
struct Line {
  // Both views point into the text given to SplitLines, which must outlive the lines.
  std::string_view text;
  std::string_view end;
};

// Putting each text and end back together gives the input byte for byte. "a\nb" becomes "a" with
// "\n" and "b" with no end; a newline at the very end adds no empty line.
std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back({text, {}});
      break;
    }
    lines.push_back({text.substr(0, nl), text.substr(nl, 1)});
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool IsGroupHeader(std::string_view line) { return core::TrimSpace(line).starts_with('['); }

// The key of a key=value line, or empty.
std::string_view LineKey(std::string_view line) {
  if (line.starts_with('#')) return {};
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  return core::TrimSpace(line.substr(0, eq));
}

// The range [begin, end) of group's lines, begin being its header; none when absent.
std::optional<std::pair<size_t, size_t>> FindGroup(const std::vector<Line>& lines,
                                                   std::string_view group) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // The group is compared with its brackets, and the first match wins: a second group of the
    // same name is not looked at.
    if (core::TrimSpace(lines[i].text) != group) continue;
    size_t end = i + 1;
    while (end < lines.size() && !IsGroupHeader(lines[end].text)) ++end;
    return std::pair{i, end};
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::optional<std::string>> SystemFileStore::Read(const std::string& path) {
  auto data = platform::ReadBounded(path, kMaxDesktopFile);
  if (!data) {
    // Only a missing file counts as no content. Any other failure stays an error, so that a caller
    // does not take an unreadable file for an absent one.
    if (platform::ErrnoOf(data.error()) == ENOENT) return std::optional<std::string>();
    return core::Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

core::Result<void> SystemFileStore::Write(const std::string& path, std::string_view data) {
  return platform::WriteFileAtomic(path, data, 0644);
}

core::Result<void> SystemFileStore::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(platform::Errno("remove", path));
  }
  return {};
}

std::optional<std::string> GroupValue(std::string_view text, std::string_view group,
                                      std::string_view key) {
  auto lines = SplitLines(text);
  auto range = FindGroup(lines, group);
  if (!range) return std::nullopt;
  for (size_t i = range->first + 1; i < range->second; ++i) {
    std::string_view line = lines[i].text;
    // LineKey is empty for comments and for lines without '=', so key must not be empty or it
    // would match those.
    if (LineKey(line) != key) continue;
    // The split is at the first '=', so a value may hold more of them: "k=a=b" gives "a=b".
    return std::string(core::TrimSpace(line.substr(line.find('=') + 1)));
  }
  return std::nullopt;
}

std::string SetGroupValue(std::string_view text, std::string_view group, std::string_view key,
                          const std::optional<std::string>& value) {
  auto lines = SplitLines(text);
  auto range = FindGroup(lines, group);
  std::string out;
  auto append = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      out += lines[i].text;
      out += lines[i].end;
    }
  };
  if (!range) {
    if (!value) return std::string(text);
    out = std::string(text);
    // Without this newline the header would run on from an unfinished last line, as in "k=vSome"
    // instead of two lines.
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += fmt::format("{}\n{}={}\n", group, key, *value);
    return out;
  }
  for (size_t i = range->first + 1; i < range->second; ++i) {
    std::string_view line = lines[i].text;
    if (LineKey(line) != key) continue;
    // Only the first line with the key is replaced or dropped; everything before and after it is
    // copied as it was.
    append(0, i);
    if (value) {
      // What stands before the value (the key, its spacing, '=' and the blanks after it) stays.
      size_t eq = line.find('=') + 1;
      while (eq < line.size() && (line[eq] == ' ' || line[eq] == '\t')) ++eq;
      // For "k = old" eq stops at 4, so "k = " is kept and the new value follows it.
      out += line.substr(0, eq);
      out += *value;
      out += lines[i].end;
    }
    append(i + 1, lines.size());
    return out;
  }
  if (!value) return std::string(text);
  // After the group's last line that is not blank.
  size_t at = range->second;
  while (at > range->first + 1 && core::TrimSpace(lines[at - 1].text).empty()) --at;
  // The blank lines that part this group from the next stay below the new line. The bound in the
  // loop keeps at behind the header, even in an empty group.
  append(0, at);
  // The group may end the text without a newline, and the new line must not be joined to it.
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += fmt::format("{}={}\n", key, *value);
  append(at, lines.size());
  return out;
}

std::string FirstItem(std::string_view list_value) {
  std::string_view v = core::TrimSpace(list_value);
  // Without a ';' find() gives npos and substr() takes the whole value.
  return std::string(core::TrimSpace(v.substr(0, v.find(';'))));
}

std::string EncodeList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    for (char c : item) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case ';':
          out += "\\;";
          break;
        case ' ':
          out += "\\s";
          break;
        default:
          out += c;
      }
    }
    // Ending each item, rather than separating them, keeps empty ones: "a" and "" give "a;;".
    out += ';';
  }
  return out;
}

std::vector<std::string> DecodeList(std::string_view value) {
  std::vector<std::string> items;
  std::string item;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // A backslash that ends the value has nothing to escape and is kept as a plain character.
    if (c == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      item += n == 's' ? ' ' : n == 't' ? '\t' : n;
      continue;
    }
    if (c == ';') {
      items.push_back(std::move(item));
      // A moved-from string has no promised content, so it is cleared before the next item.
      item.clear();
      continue;
    }
    item += c;
  }
  // The last ';' may be missing: "a;b" and "a;b;" both give two items.
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

std::string ExecArgument(std::string_view arg) {
  // The characters the desktop entry format reserves in Exec: an argument holding none is written
  // bare, since some readers (xdg-open's own parser among them) take quotes as part of the name.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument has to be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string_view::npos) {
    return std::string(arg);
  }
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // The second pass must run over the quoted text, so that it doubles the backslashes added above
  // too: a '$' becomes "\$" and then "\\$", and a single backslash ends up as four.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace dovrik::desktop
