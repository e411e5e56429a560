// The progress display of one download on standard error: on a terminal a bar line redrawn in
// place at most every 200 ms, otherwise a plain line every 5 seconds (none for a download that ends
// sooner). Names and labels come from servers, so every line passes through TerminalSafe. A printer
// is used by one thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/clock.h"
#include "core/task.h"

namespace dovrik::cli {

// The width of the terminal window behind w, 0 when w is no terminal or the width is unknown.
int TermColumns(std::FILE* w);

struct ProgressFigures {
  std::string bytes;  // "1.0 GiB / 2.0 GiB", or only the received bytes without a size
  std::string speed;
  std::string eta;
};
ProgressFigures MakeProgressFigures(const core::Task& task);
// The phase of an active (not "downloading") or processing task, else StatusText for any other
// status; empty for a plain running download and a completed one.
std::string StateLabel(const core::Task& task);
// "retrying in N s: <error>" while a failed attempt of the task waits to be tried again (N rounded
// up, 0 once the moment passed); empty otherwise.
std::string RetryNote(const core::Task& task, core::Time now);
// "name: 42% 1.0 GiB / 2.0 GiB, 10 MiB/s, ETA 1m42s [label]"; a note (RetryNote) takes the place
// of the ETA and the label.
std::string PlainProgressLine(const core::Task& task, std::string_view note = {});
// The columns a bar line leaves free at the end of a terminal row: the two of the "^C" a terminal
// echoes when the download is interrupted, which would otherwise wrap, and the last one.
inline constexpr int kFreeColumns = 3;

// "name  42% [====>     ]  1.0 GiB / 2.0 GiB  10.0 MiB/s  ETA  1m42s" for a terminal of width
// columns: width-kFreeColumns characters, shorter when the bar is held at 40 cells; without a bar
// when fewer than 10 cells would fit. The figures are padded to their widest forms, so a line
// keeps its length while they change. A state label (StateLabel), or else a note, takes the place
// of the ETA.
std::string BarProgressLine(const core::Task& task, int width, std::string_view note = {});
// n cells: "=" for the done fraction, one ">" at the edge, spaces after; n "-" for no fraction.
std::string Bar(int n, double fraction);

class ProgressPrinter {
 public:
  // columns falls back on COLUMNS (40 to 1000) or 80 when the terminal width cannot be read.
  ProgressPrinter(std::FILE* w, bool tty, core::Time now);

  // Draws the task's progress when a line is due.
  void Update(const core::Task& task, core::Time now);
  // On a terminal, draws the task's final state at once, whatever the pace, so that the bar ends
  // where the download did (100% for a completed one) and not at an older frame. Plain output
  // needs no last line: the report that follows says it.
  void Last(const core::Task& task, core::Time now);
  // Ends a drawn bar line with a line feed, so that the next output starts on a fresh line.
  void Finish();

  // Replaceable for tests; by default TermColumns.
  std::function<int(std::FILE*)> term_columns = TermColumns;

  int Width() const;

 private:
  void Draw(const core::Task& task, core::Time now);

  std::FILE* w_;
  bool tty_;
  int columns_;
  core::Time last_;
  size_t last_len_ = 0;
  bool drawn_ = false;
  bool retrying_ = false;  // the last update showed a retry note
};

}  // namespace dovrik::cli
