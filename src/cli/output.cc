#include "cli/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "cli/internal/split.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::cli {

core::Error PrintText(std::FILE* w, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), w) != text.size()) {
    return core::Errorf("write output: {}", std::generic_category().message(errno));
  }
  if (std::fflush(w) != 0) {
    return core::Errorf("write output: {}", std::generic_category().message(errno));
  }
  return {};
}

core::Error PrintJSON(std::FILE* w, const core::Json& value) {
  return PrintText(w, core::DumpJson(value, 2) + "\n");
}

bool IsTerminal(std::FILE* w) {
  if (w == nullptr) return false;
  int fd = ::fileno(w);
  return fd >= 0 && ::isatty(fd) == 1;
}

std::string TerminalSafe(std::string_view text) {
  return core::KeepRunes(text, [](char32_t r) {
    return (r == '\t' || r == '\n' || !core::IsControlRune(r)) && !core::IsBidiControl(r);
  });
}

size_t CharCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    char32_t r = 0;
    size_t n = core::DecodeRune(text, i, r);
    i += n == 0 ? 1 : n;
  }
  return count;
}

void Table::Row(std::string_view tab_separated) {
  std::vector<std::string> cells;
  for (std::string_view cell : internal::Split(tab_separated, '\t')) cells.emplace_back(cell);
  Row(cells);
}

void Table::Row(const std::vector<std::string>& cells) {
  std::vector<std::string> safe;
  safe.reserve(cells.size());
  for (const auto& cell : cells) {
    // A tab or line break inside a cell would break the grid.
    std::string clean = TerminalSafe(cell);
    std::replace(clean.begin(), clean.end(), '\t', ' ');
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    safe.push_back(std::move(clean));
  }
  rows_.push_back(std::move(safe));
}

core::Error Table::Flush() {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    // The last cell of a row is no column: nothing after it needs aligning.
    for (size_t c = 0; c + 1 < row.size(); ++c) {
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], CharCount(row[c]));
    }
  }
  std::string text;
  for (const auto& row : rows_) {
    for (size_t c = 0; c < row.size(); ++c) {
      text += row[c];
      if (c + 1 < row.size()) text.append(widths[c] + 2 - CharCount(row[c]), ' ');
    }
    text += '\n';
  }
  rows_.clear();
  return PrintText(w_, text);
}

}  // namespace dovrik::cli
