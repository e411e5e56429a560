#include "cli/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <charconv>

#include "cli/internal/split.h"
#include "cli/progress.h"
#include "cli/text_forms.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/env.h"

namespace dovrik::cli {

core::Result<void> PrintText(std::FILE* w, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), w) != text.size()) {
    return core::Fail(core::Errorf("write output: {}", std::generic_category().message(errno)));
  }
  if (std::fflush(w) != 0) {
    return core::Fail(core::Errorf("write output: {}", std::generic_category().message(errno)));
  }
  return {};
}

core::Result<void> PrintJSON(std::FILE* w, const core::Json& value) {
  return PrintText(w, core::DumpJson(value, 2) + "\n");
}

bool IsTerminal(std::FILE* w) {
  if (w == nullptr) return false;
  int fd = ::fileno(w);
  return fd >= 0 && ::isatty(fd) == 1;
}

int TableWidth(std::FILE* w) {
  // A width the user set holds wherever the table goes (a pager, a file): a pipe otherwise gets
  // whole lines.
  std::string text = platform::Getenv("COLUMNS");
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= 20 && value <= 1000) {
    return value;
  }
  if (!IsTerminal(w)) return 0;
  int columns = TermColumns(w);
  return columns > 0 ? columns : 80;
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

namespace {

std::u32string Runes(std::string_view text) {
  std::u32string runes;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(text, i, r);
    runes.push_back(n == 0 ? U'\uFFFD' : r);
    i += n == 0 ? 1 : n;
  }
  return runes;
}

// text without its first n code points.
std::string DropRunes(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t dropped = 0; dropped < n && i < text.size(); ++dropped) {
    char32_t r = 0;
    size_t len = core::DecodeRune(text, i, r);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(i));
}

std::string Utf8(std::u32string_view runes) {
  std::string text;
  for (char32_t r : runes) core::AppendRune(text, r);
  return text;
}

// text in lines of at most width code points, broken at spaces; a word longer than width is cut.
std::vector<std::string> WrapWords(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t line_len = 0;
  for (std::string_view word : internal::Split(text, ' ')) {
    if (word.empty()) continue;
    std::u32string runes = Runes(word);
    while (!runes.empty()) {
      const size_t gap = line_len == 0 ? 0 : 1;
      if (line_len + gap + runes.size() <= width) {
        if (gap) line += ' ';
        line += Utf8(runes);
        line_len += gap + runes.size();
        break;
      }
      if (line_len > 0) {
        lines.push_back(std::move(line));
        line.clear();
        line_len = 0;
        continue;
      }
      lines.push_back(Utf8(std::u32string_view(runes).substr(0, width)));
      runes.erase(0, width);
    }
  }
  if (line_len > 0 || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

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

void Table::FitTo(int width, std::vector<size_t> columns, size_t min_width) {
  fit_width_ = width;
  fit_columns_ = std::move(columns);
  fit_min_ = min_width;
}

void Table::WrapLast() { wrap_last_ = true; }

void Table::NarrowHeader(std::string_view tab_separated) {
  narrow_header_.clear();
  for (std::string_view cell : internal::Split(tab_separated, '\t'))
    narrow_header_.emplace_back(cell);
}

Table::Layout Table::Fit() const {
  Layout layout;
  std::vector<size_t>& widths = layout.widths;
  size_t last = 0;  // the widest row's last column
  for (const auto& row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], CharCount(row[c]));
    if (!row.empty()) last = std::max(last, row.size() - 1);
  }
  layout.cut.assign(widths.size(), false);
  if (fit_width_ > 0 && !widths.empty()) {
    // The last cell of a row is no column (nothing after it is aligned), but it counts here; one
    // that wraps counts only as far as its room must reach.
    size_t line = 0;
    for (size_t c = 0; c < widths.size(); ++c) {
      size_t w = widths[c];
      if (wrap_last_ && c == last) w = std::min(w, kMinWrapWidth);
      line += w + (c < last ? 2 : 0);
    }
    const size_t room = static_cast<size_t>(fit_width_ - 1);
    while (line > room) {
      size_t widest = widths.size();
      for (size_t c : fit_columns_) {
        if (c < widths.size() && widths[c] > fit_min_ &&
            (widest == widths.size() || widths[c] > widths[widest])) {
          widest = c;
        }
      }
      if (widest == widths.size()) break;
      // One at a time, so that columns of equal width end equal.
      --widths[widest];
      --line;
      layout.cut[widest] = true;
    }
    layout.fits = line <= room;
  }
  return layout;
}

core::Result<void> Table::Flush() {
  Layout layout = Fit();
  if (!layout.fits && !rows_.empty() && !narrow_header_.empty()) {
    rows_.front() = narrow_header_;
    layout = Fit();
  }
  const std::vector<size_t>& widths = layout.widths;
  const std::vector<bool>& cut = layout.cut;
  // Cells cut in one column that all begin alike (episodes of one series) lose that beginning
  // but for a little of it, and then keep what follows and only the last characters (the
  // extension): a middle cut alone would leave them reading the same.
  std::vector<size_t> skip(widths.size(), 0);
  for (size_t c = 0; c < widths.size(); ++c) {
    if (!cut[c]) continue;
    std::vector<std::u32string> long_cells;
    for (const auto& row : rows_) {
      if (c < row.size() && CharCount(row[c]) > widths[c]) long_cells.push_back(Runes(row[c]));
    }
    if (long_cells.size() < 2) continue;
    size_t common = long_cells[0].size();
    for (const auto& cell : long_cells) {
      size_t n = 0;
      while (n < common && n < cell.size() && cell[n] == long_cells[0][n]) ++n;
      common = n;
    }
    constexpr size_t kContext = 4;
    if (common > kContext + 1) skip[c] = common - kContext;
  }
  std::string text;
  for (const auto& row : rows_) {
    size_t at = 0;  // the column the cell begins in
    for (size_t c = 0; c < row.size(); ++c) {
      std::string cell = row[c];
      if (wrap_last_ && fit_width_ > 0 && c + 1 == row.size() && c > 0) {
        const size_t room = static_cast<size_t>(fit_width_ - 1);
        const size_t left = room > at ? room - at : 0;
        const std::vector<std::string> lines = WrapWords(cell, std::max(left, kMinWrapWidth));
        for (size_t i = 0; i < lines.size(); ++i) {
          if (i > 0) text += "\n" + std::string(at, ' ');
          text += lines[i];
        }
        break;
      }
      if (cut[c] && CharCount(cell) > widths[c]) {
        const int n = static_cast<int>(widths[c]);
        constexpr int kEnd = 4;
        // Drop no more of the shared beginning than the width needs.
        const size_t drop = std::min(skip[c], CharCount(cell) - (widths[c] - 1));
        cell = skip[c] > 0 && n > 8 ? "…" + TruncateMiddle(DropRunes(cell, drop), n - 1, kEnd)
                                    : TruncateMiddle(cell, n);
      }
      text += cell;
      if (c + 1 < row.size()) text.append(widths[c] + 2 - CharCount(cell), ' ');
      at += widths[c] + 2;
    }
    text += '\n';
  }
  rows_.clear();
  return PrintText(w_, text);
}

}  // namespace dovrik::cli
