// Writing results for people and for programs: indented JSON, aligned tables, plain text made safe
// for a terminal, and whether a stream is a terminal. Functions are safe from any thread; a Table
// is used by one thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::cli {

// The JSON element a task or queue action prints per item under --json.
struct ActionResult {
  std::string id;
  bool ok = false;
  std::string error;  // ErrorText of the failure; left out when empty

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("ok", ok);
    v("error", error, core::kOmitEmpty);
  }
};

// value as JSON, two-space indent, "<", ">" and "&" as they are, and a line feed. Error: the write
// failure ("write output: ...").
[[nodiscard]] core::Result<void> PrintJSON(std::FILE* w, const core::Json& value);

// Writes text as it is. Error: the write failure ("write output: ...").
[[nodiscard]] core::Result<void> PrintText(std::FILE* w, std::string_view text);

// True only when w is an open stream of a terminal.
bool IsTerminal(std::FILE* w);

// The width a table written to w may fill: COLUMNS when it holds a number from 20 to 1000, else
// for a terminal its width (80 when unknown), else 0 (no limit: a pipe gets whole lines).
int TableWidth(std::FILE* w);

// The text without the characters that would drive a terminal: every control character (C0, DEL,
// C1; the escape that starts a terminal sequence included) and the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069). Tabs and line feeds stay; bytes that are not UTF-8
// become U+FFFD. For texts that come from servers and tools: names, error messages, tool output.
std::string TerminalSafe(std::string_view text);

// An aligned text table: rows of cells separated by tabs; Flush writes every column left-aligned,
// as wide as its widest cell plus two spaces (the last cell of a row is not padded). Widths count
// code points. Cells pass through TerminalSafe.
class Table {
 public:
  explicit Table(std::FILE* w) : w_(w) {}
  // A row of cells separated by tab characters.
  void Row(std::string_view tab_separated);
  void Row(const std::vector<std::string>& cells);
  // Makes every line of the flushed table shorter than width (0: no limit) by narrowing the given
  // columns, the widest first, to no fewer than min_width characters each; a cell cut so loses its
  // middle (TruncateMiddle). When those columns cannot give enough, lines stay longer.
  void FitTo(int width, std::vector<size_t> columns, size_t min_width = 12);
  // Where FitTo gives a width, the last cell of each row wraps at spaces onto lines of its own,
  // under its column, instead of running past the width; the other columns are narrowed only so
  // far that it keeps kMinWrapWidth characters. For prose such as notes, which a cut would
  // garble.
  void WrapLast();
  // The first row to write instead when the table, narrowed, still does not fit: shorter header
  // words for the same columns.
  void NarrowHeader(std::string_view tab_separated);

  static constexpr size_t kMinWrapWidth = 24;
  [[nodiscard]] core::Result<void> Flush();

 private:
  struct Layout {
    std::vector<size_t> widths;  // per column, the last ones' too
    std::vector<bool> cut;       // narrowed below its widest cell
    bool fits = true;
  };
  Layout Fit() const;

  std::FILE* w_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> narrow_header_;
  int fit_width_ = 0;
  std::vector<size_t> fit_columns_;
  size_t fit_min_ = 0;
  bool wrap_last_ = false;
};

inline Table NewTable(std::FILE* w) { return Table(w); }

// Number of Unicode code points in UTF-8 text (a byte that starts no valid sequence counts as one).
size_t CharCount(std::string_view text);

}  // namespace dovrik::cli
