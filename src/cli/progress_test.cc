/*
 * Checks the exact text of the download progress display, and the pace at which ProgressPrinter
 * writes it to a terminal or to another output. The line functions take a task and a width and
 * return a string, so they are compared directly, with the task from Ubuntu() varied field by
 * field. The printer tests write into a CapturedStream and pass the time in as an argument, so
 * none of them waits. Those that draw a bar replace term_columns before the first Update, so that
 * the result does not depend on where the tests run.
 */
#include "cli/progress.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "cli/output.h"
#include "cli/stream_testing.h"
#include "core/contracts.h"
#include "core/errors.h"
#include "core/meta_keys.h"
#include "core/timefmt.h"

namespace dovrik::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The shift starts from a 64-bit one, so 2 * kGiB, which is 2147483648, does not overflow a 32-bit
// int.
constexpr int64_t kGiB = int64_t{1} << 30;

// A download at exactly half. The remaining 1024 MiB at 10 MiB/s take 102.4 s, which agrees with
// the eta of 102, shown as 1m42s.
core::Task Ubuntu() {
  core::Task task;
  task.name = "ubuntu.iso";
  task.status = core::Status::kActive;
  task.phase = "downloading";
  task.size = 2 * kGiB;
  task.downloaded = kGiB;
  task.speed = 10 << 20;
  task.eta = 102;
  return task;
}

// Three columns stay free: an echoed ^C fits on the row, and its last column stays empty.
TEST(BarProgressLine, LeavesTheLastColumnsFree) {
  std::string line = BarProgressLine(Ubuntu(), 80);
  EXPECT_EQ(line,
            "ubuntu.iso  50% [=======>       ]  1.0 GiB / 2.0 GiB   10.0 MiB/s  ETA  1m42s");
  // 80 columns less the 3 free ones. The text around the cells takes 62 characters, brackets
  // included, which leaves 15 cells; half of them is 7.5, drawn as 7 "=" and the edge.
  EXPECT_EQ(CharCount(line), 77u);
  // Too narrow for ten cells: the bar goes, the rest stays.
  EXPECT_EQ(BarProgressLine(Ubuntu(), 40),
            "ubuntu.iso  50%  1.0 GiB / 2.0 GiB   10.0 MiB/s  ETA  1m42s");
  // Wide terminals hold the bar at 40 cells.
  std::string wide = BarProgressLine(Ubuntu(), 200);
  EXPECT_NE(wide.find("[====================>                   ]"), std::string::npos);
  // 62 characters of text and 40 cells make 102, well short of the 197 the width would allow.
  EXPECT_LT(CharCount(wide), 197u);
}

// The figures change from frame to frame; the line's length and the bar's place do not.
TEST(BarProgressLine, KeepsItsWidthWhileTheFiguresChange) {
  // The two ends of a download: one byte received with 5 s left, against 1 MiB missing with 86399
  // s, or 23h59m59s, left.
  core::Task early = Ubuntu();
  early.downloaded = 1;
  early.speed = 999;
  early.eta = 5;
  core::Task late = Ubuntu();
  late.downloaded = 2 * kGiB - (1 << 20);
  late.speed = 123 << 20;
  late.eta = 86'399;
  // The size is not known at first.
  core::Task sizeless = early;
  sizeless.size = -1;
  // 60 columns allow 57 characters, too few for a bar, so find(']') gives npos for both lines
  // there. 80 columns give 15 cells, and 132 would give 67 but stop at 40.
  for (int width : {60, 80, 132}) {
    SCOPED_TRACE(width);
    EXPECT_EQ(CharCount(BarProgressLine(sizeless, width)), CharCount(BarProgressLine(early, width)));
    const std::string a = BarProgressLine(early, width);
    const std::string b = BarProgressLine(Ubuntu(), width);
    const std::string c = BarProgressLine(late, width);
    EXPECT_EQ(CharCount(a), CharCount(b)) << a << "\n" << b;
    EXPECT_EQ(CharCount(b), CharCount(c)) << b << "\n" << c;
    // Equal lengths could still hide figures that shift inside the line, so the end of the bar and
    // the start of the ETA are compared too.
    EXPECT_EQ(a.find(']'), c.find(']')) << a << "\n" << c;
    EXPECT_EQ(a.find("ETA"), c.find("ETA")) << a << "\n" << c;
  }
}

TEST(BarProgressLine, LabelsAndSizelessTasks) {
  core::Task task = Ubuntu();
  // A state takes the place of the ETA, the bar staying where it was while the state fits there.
  const std::string plain = BarProgressLine(task, 120);
  task.phase = "verifying";
  const std::string verifying = BarProgressLine(task, 120);
  EXPECT_TRUE(verifying.ends_with("10.0 MiB/s  verifying")) << verifying;
  EXPECT_EQ(verifying.find(']'), plain.find(']'));
  task.status = core::Status::kWaiting;
  task.wait_reason = core::WaitReason::kRetry;
  task.speed = 0;
  const std::string waiting = BarProgressLine(task, 80);
  EXPECT_TRUE(waiting.ends_with("  -  waiting (retry)")) << waiting;
  // "waiting (retry)" takes 15 characters where "ETA  1m42s" took 10, so the bar gives up 5 of its
  // 15 cells. The 10 left are the fewest that are still drawn.
  EXPECT_EQ(CharCount(waiting), 77u);
  EXPECT_LT(waiting.find(']'), BarProgressLine(Ubuntu(), 80).find(']'))
      << "the longer state narrows the bar";

  // Without a size: a dash for the percentage and a bar of dashes; full once completed.
  auto bar_of = [](const std::string& line) {
    // Cuts out the cells between the brackets; the line must have a bar.
    return line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1);
  };
  core::Task sizeless = Ubuntu();
  sizeless.size = -1;
  std::string line = BarProgressLine(sizeless, 80);
  // The first 16 characters are the name (10), a space, the percentage right-aligned in 4 columns,
  // and a space.
  EXPECT_EQ(line.substr(0, 16), "ubuntu.iso    - ");
  EXPECT_EQ(bar_of(line), std::string(15, '-'));
  EXPECT_EQ(CharCount(line), 77u);

  // The size stays -1: the completed status alone gives 100% and the full bar.
  sizeless.status = core::Status::kCompleted;
  line = BarProgressLine(sizeless, 80);
  EXPECT_EQ(line.substr(0, 16), "ubuntu.iso 100% ");
  std::string bar = bar_of(line);
  EXPECT_EQ(bar, std::string(bar.size(), '='));
  EXPECT_EQ(CharCount(line), 77u);
}

// The number of "=" is rounded down: 0.55 of 10 cells gives 5 and 0.999 gives 9, so the ">" stays
// until the fraction reaches 1.
TEST(Bar, Edges) {
  EXPECT_EQ(Bar(10, -1), "----------");
  EXPECT_EQ(Bar(10, 0), ">         ");
  EXPECT_EQ(Bar(10, 0.55), "=====>    ");
  EXPECT_EQ(Bar(10, 0.999), "=========>");
  EXPECT_EQ(Bar(10, 1), "==========");
}

TEST(PlainProgressLine, Form) {
  EXPECT_EQ(PlainProgressLine(Ubuntu()),
            "ubuntu.iso: 50% 1.0 GiB / 2.0 GiB, 10.0 MiB/s, ETA 1m42s");
  core::Task stalled = Ubuntu();
  stalled.speed = 0;
  stalled.phase = "connecting";
  // The task still holds an eta of 102, yet a stalled download shows a dash for it.
  EXPECT_EQ(PlainProgressLine(stalled), "ubuntu.iso: 50% 1.0 GiB / 2.0 GiB, -, ETA - [connecting]");
}

// A task whose failed attempt waits: the note replaces the frozen ETA in both forms, counts down to
// 0 and is gone once no retry is pending.
TEST(RetryNote, TakesThePlaceOfTheETA) {
  core::Time now{seconds(1'800'000'000)};
  core::Task task = Ubuntu();
  task.speed = 0;
  task.error =
      core::NewError(core::ErrorKind::kNetwork, "read", "connection closed after 10 bytes");
  task.meta[core::meta::kRetryAt] = core::FormatRFC3339(now + milliseconds(11'200));
  const std::string note = RetryNote(task, now);
  // 11.2 s round up to 12. A retry time stored without its fraction would give 11 here.
  EXPECT_EQ(note, "retrying in 12 s: network: connection closed after 10 bytes");
  EXPECT_EQ(PlainProgressLine(task, note), "ubuntu.iso: 50% 1.0 GiB / 2.0 GiB, -, " + note);
  const std::string bar_line = BarProgressLine(task, 200, note);
  // The first "2.0 GiB" is the total size. The dash after it is right-aligned in the 10 columns of
  // the speed.
  EXPECT_EQ(bar_line.substr(bar_line.find("2.0 GiB")),
            "2.0 GiB   " + std::string(9, ' ') + "-  " + note);
  EXPECT_EQ(RetryNote(task, now + seconds(30)).substr(0, 16), "retrying in 0 s:");

  CapturedStream out;
  // The printer starts 10 s in the past, so the 5 s before a first plain line are over and Update
  // writes at once. It works out the note from the task itself.
  ProgressPrinter printer(out.get(), /*tty=*/false, now - seconds(10));
  printer.Update(task, now);
  EXPECT_EQ(out.Text(), "ubuntu.iso: 50% 1.0 GiB / 2.0 GiB, -, " + note + "\n");

  task.meta.clear();
  // The error is still set: without a retry time there is no note. A time that cannot be read
  // counts as none.
  EXPECT_EQ(RetryNote(task, now), "");
  task.meta[core::meta::kRetryAt] = "not a time";
  EXPECT_EQ(RetryNote(task, now), "");
}

TEST(ProgressPrinter, TerminalRedrawsInPlaceAndBlanksLeftovers) {
  core::Time t0{seconds(1000)};
  CapturedStream out;
  ProgressPrinter printer(out.get(), /*tty=*/true, t0);
  printer.term_columns = [](std::FILE*) { return 60; };
  core::Task task = Ubuntu();
  task.name = std::string(40, 'n');
  printer.Update(task, t0);  // the first call always draws
  std::string first = out.Text();
  ASSERT_EQ(first.substr(0, 1), "\r");
  // The carriage return is sent but takes no column, so it is not counted.
  size_t long_len = CharCount(first) - 1;

  task.name = "short";
  printer.Update(task, t0 + milliseconds(199));  // too soon
  EXPECT_EQ(out.Text(), first);
  // The 200 ms run from the last drawn frame; the refused call at 199 ms does not start them
  // again.
  printer.Update(task, t0 + milliseconds(200));
  std::string second = out.Text().substr(first.size());
  EXPECT_EQ(CharCount(second) - 1, long_len) << "the shorter line is padded over the older one";
  EXPECT_EQ(second.back(), ' ');

  printer.Finish();
  EXPECT_EQ(out.Text().back(), '\n');
  size_t before = out.Text().size();
  printer.Finish();  // nothing drawn since: no second line feed
  EXPECT_EQ(out.Text().size(), before);
}

// The last frame is drawn at once, so a finished download's bar ends at 100% and not at the
// frame before; plain output gets no extra line.
TEST(ProgressPrinter, TheLastFrameIsDrawnWhateverThePace) {
  core::Time t0{seconds(1000)};
  CapturedStream out;
  ProgressPrinter printer(out.get(), /*tty=*/true, t0);
  printer.term_columns = [](std::FILE*) { return 80; };
  core::Task task = Ubuntu();
  task.downloaded = task.size * 92 / 100;
  printer.Update(task, t0);
  task.downloaded = task.size;
  task.status = core::Status::kCompleted;
  task.speed = 0;
  printer.Update(task, t0 + milliseconds(50));
  EXPECT_EQ(out.Text().find("100%"), std::string::npos) << "too soon for a frame";
  printer.Last(task, t0 + milliseconds(60));
  // Frames follow each other in one stream, so the text after the last carriage return is the
  // newest one.
  const std::string last = out.Text().substr(out.Text().rfind('\r') + 1);
  EXPECT_TRUE(last.starts_with("ubuntu.iso 100% [")) << last;
  EXPECT_NE(last.find("2.0 GiB / 2.0 GiB"), std::string::npos) << last;

  CapturedStream plain;
  ProgressPrinter piped(plain.get(), /*tty=*/false, t0);
  piped.Last(task, t0);
  EXPECT_EQ(plain.Text(), "");
}

TEST(ProgressPrinter, PlainLinesEveryFiveSeconds) {
  core::Time t0{seconds(1000)};
  CapturedStream out;
  ProgressPrinter printer(out.get(), /*tty=*/false, t0);
  // The first plain line waits 5 s from the time given to the constructor, whereas a terminal gets
  // its first frame at once.
  printer.Update(Ubuntu(), t0);
  printer.Update(Ubuntu(), t0 + milliseconds(4999));
  EXPECT_EQ(out.Text(), "") << "a download that ends within 5 s shows no progress line";
  printer.Update(Ubuntu(), t0 + seconds(5));
  printer.Update(Ubuntu(), t0 + seconds(9));
  printer.Update(Ubuntu(), t0 + seconds(10));
  std::string line = PlainProgressLine(Ubuntu()) + "\n";
  EXPECT_EQ(out.Text(), line + line);
  printer.Finish();
  EXPECT_EQ(out.Text(), line + line) << "plain lines end themselves";
}

TEST(ProgressPrinter, NamesFromServersCannotDriveTheTerminal) {
  core::Time t0{seconds(1000)};
  CapturedStream out;
  ProgressPrinter printer(out.get(), /*tty=*/true, t0);
  printer.term_columns = [](std::FILE*) { return 100; };
  core::Task task = Ubuntu();
  task.name = "evil\x1b[2J\r\n\u202e.iso";
  printer.Update(task, t0);
  std::string text = out.Text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The one carriage return left is the printer's own, at the start; that of the name is gone.
  EXPECT_EQ(text.rfind('\r'), 0u);
  EXPECT_EQ(text.find("\u202e"), std::string::npos);
  EXPECT_EQ(CharCount(text), 98u) << "carriage return and 97 characters";
}

TEST(ProgressPrinter, WidthFallsBackOnColumns) {
  // 39 and 1001 lie just outside the accepted range and, like text that is no number, give 80.
  struct Row {
    const char* columns;
    int want;
  } rows[] = {
      {.columns = "120", .want = 120},   {.columns = "40", .want = 40},
      {.columns = "1000", .want = 1000}, {.columns = "39", .want = 80},
      {.columns = "1001", .want = 80},   {.columns = "wide", .want = 80},
      {.columns = "", .want = 80},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.columns);
    ::setenv("COLUMNS", row.columns, 1);
    ProgressPrinter printer(nullptr, true, core::Time{});
    EXPECT_EQ(printer.Width(), row.want);  // no terminal behind a null stream
    // A measured width goes before COLUMNS, and it is asked for again at each call, so a resized
    // window takes effect.
    printer.term_columns = [](std::FILE*) { return 132; };
    EXPECT_EQ(printer.Width(), 132);
  }
  ::unsetenv("COLUMNS");
}

}  // namespace
}  // namespace dovrik::cli
