/*
 * Compares the exact text that the printing functions and Table produce with literal strings,
 * mostly through a CapturedStream in place of standard output. Table cases set the fit options and
 * add rows, then call Flush, which measures, cuts and writes in one go. The options may therefore
 * come before or after the rows, but the header has to be the first row, as that is the one
 * NarrowHeader replaces. Table cases pass their width as a number, so the COLUMNS variable, which
 * the TableWidth case changes for the whole process, does not affect them.
 */
#include "cli/output.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "cli/stream_testing.h"
#include "core/json.h"

namespace dovrik::cli {
namespace {

// The expected text also fixes the key order: name stays before ids, as inserted, not sorted.
TEST(PrintJSON, IndentsAndKeepsMarkupCharacters) {
  CapturedStream empty, object;
  ASSERT_TRUE(PrintJSON(empty.get(), core::Json::array()));
  EXPECT_EQ(empty.Text(), "[]\n");
  core::Json value = core::Json::object();
  value["name"] = "<b>Tom & Jerry</b>";
  value["ids"] = core::Json::array({1, 2});
  ASSERT_TRUE(PrintJSON(object.get(), value));
  EXPECT_EQ(object.Text(),
            "{\n  \"name\": \"<b>Tom & Jerry</b>\",\n  \"ids\": [\n    1,\n    2\n  ]\n}\n");
}

TEST(PrintJSON, ActionResultsLeaveOutAnEmptyError) {
  CapturedStream out;
  // The second item leaves ok at its default; false is still written, since the omit-empty option
  // is set for error alone.
  core::Json list = core::Json::array({core::ToJson(ActionResult{.id = "a1", .ok = true}),
                                       core::ToJson(ActionResult{.id = "b2", .error = "task not found"})});
  ASSERT_TRUE(PrintJSON(out.get(), list));
  EXPECT_EQ(out.Text(),
            "[\n  {\n    \"id\": \"a1\",\n    \"ok\": true\n  },\n  {\n    \"id\": \"b2\",\n"
            "    \"ok\": false,\n    \"error\": \"task not found\"\n  }\n]\n");
}

// On Linux every write to /dev/full fails with ENOSPC. Six bytes fit the stdio buffer, so fwrite
// succeeds and it is the fflush in PrintText that meets the error. The stream is closed before the
// assertions, which may leave the test early.
TEST(PrintText, ReportsAFailedWrite) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  core::Result<void> printed = PrintText(full, "hello\n");
  std::fclose(full);
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().Message(), "write output: No space left on device");
}

// Filtering works on code points, so U+009B goes although UTF-8 stores it as two bytes. Only the
// control itself is dropped; the printable rest of a sequence, such as [31m, stays. Literals are
// split after \x7f and \xff because a hex escape would otherwise take the following b as another
// digit.
TEST(TerminalSafe, DropsControlsAndBidiKeepsTabsAndLines) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  } rows[] = {
      {.name = "plain text", .in = "Größe: 12 MiB", .want = "Größe: 12 MiB"},
      {.name = "escape sequence loses its escape", .in = "a\x1b[31mred", .want = "a[31mred"},
      {.name = "bell, carriage return, backspace, delete",
       .in = "a\a\r\b\x7f"
             "b",
       .want = "ab"},
      {.name = "C1 control introducer",
       .in = "a\u009b"
             "2Jb",
       .want = "a2Jb"},
      {.name = "bidirectional overrides",
       .in = "exe.\u202etxt\u2066\u061c\u200f",
       .want = "exe.txt"},
      {.name = "tabs and line feeds stay", .in = "a\tb\nc", .want = "a\tb\nc"},
      {.name = "broken UTF-8 becomes a replacement",
       .in = "a\xff"
             "b",
       .want = "a\uFFFDb"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TerminalSafe(row.in), row.want);
  }
}

TEST(Table, AlignsColumnsToTheWidestCellPlusTwo) {
  CapturedStream out;
  Table table = NewTable(out.get());
  table.Row("ID\tNAME\tSTATUS");
  table.Row("1\tubuntu.iso\tactive");
  // The vector overload does not split at tabs, so the tab inside the last cell becomes a space.
  // Padding counts code points after cleaning: é[2J is 4 wide, not 5 bytes, and gets 8 spaces to
  // fill 10 plus 2.
  table.Row(std::vector<std::string>{"22", "é\x1b[2J", "failed\tnow"});
  ASSERT_TRUE(table.Flush());
  EXPECT_EQ(out.Text(),
            "ID  NAME        STATUS\n"
            "1   ubuntu.iso  active\n"
            "22  é[2J        failed now\n");
}

// At width 30 a line may hold 29 characters, so name and path share 23 and end at 11 and 12. The
// names share the 10 characters episode-00; up to 6 could go, but dropping 5 is enough: 10 remain,
// plus the ellipsis.
TEST(Table, FitsTheWidthByNarrowingTheGivenColumnsWidestFirst) {
  auto fitted = [](int width, std::vector<size_t> columns) {
    CapturedStream out;
    Table table = NewTable(out.get());
    table.FitTo(width, std::move(columns), 4);
    table.Row("ID\tNAME\tPATH");
    table.Row("1\tepisode-001.mkv\t/home/someone/Videos/Series");
    table.Row("2\tepisode-002.mkv\t/tmp");
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this lambda
    // returns a string.
    EXPECT_TRUE(table.Flush());
    return out.Text();
  };
  // 0 is a pipe: as wide as the cells. So is a width they already fit.
  const std::string whole =
      "ID  NAME             PATH\n"
      "1   episode-001.mkv  /home/someone/Videos/Series\n"
      "2   episode-002.mkv  /tmp\n";
  EXPECT_EQ(fitted(0, {1, 2}), whole);
  // The line needs 2+2, 15+2 and 27, which is 48, and must be shorter than the width, so 49 is the
  // smallest that cuts nothing.
  EXPECT_EQ(fitted(49, {1, 2}), whole);
  // One short: the wider column (the last one counts) gives it up.
  EXPECT_EQ(fitted(48, {1, 2}),
            "ID  NAME             PATH\n"
            "1   episode-001.mkv  /home/someon…Videos/Series\n"
            "2   episode-002.mkv  /tmp\n");
  // Both narrow: names that begin alike lose that beginning first. Then the minimum holds and the
  // line stays longer.
  EXPECT_EQ(fitted(30, {1, 2}),
            "ID  NAME         PATH\n"
            "1   …de-001.mkv  /home…Series\n"
            "2   …de-002.mkv  /tmp\n");
  // The name stops at the minimum of 4. At 8 characters or fewer the shared beginning is not
  // dropped, so both names end up reading the same.
  EXPECT_EQ(fitted(10, {1}),
            "ID  NAME  PATH\n"
            "1   e…kv  /home/someone/Videos/Series\n"
            "2   e…kv  /tmp\n");
}

// Prose in the last column wraps under its column at the width instead of losing its middle.
TEST(Table, TheLastColumnWrapsAtSpaces) {
  auto wrapped = [](int width) {
    CapturedStream out;
    Table table = NewTable(out.get());
    table.FitTo(width, {2}, 4);
    table.WrapLast();
    table.Row("TOOL\tSTATE\tSOURCE\tNOTE");
    table.Row("yt-dlp\tinstalled\t/usr/bin/yt-dlp\tyt-dlp 2023.03.04 is too old for Dovrik, which "
              "needs the release 2025.01.15 or a newer one");
    table.Row("ffmpeg\tinstalled\tmanaged\tready");
    EXPECT_TRUE(table.Flush());
    return out.Text();
  };
  // The note counts as 24 (kMinWrapWidth), making 8+11+17+24 = 60 against a room of 59. SOURCE
  // gives up one character, and the note wraps at 24 from column 35.
  EXPECT_EQ(wrapped(60),
            "TOOL    STATE      SOURCE          NOTE\n"
            "yt-dlp  installed  /usr/b…/yt-dlp  yt-dlp 2023.03.04 is too\n"
            "                                   old for Dovrik, which\n"
            "                                   needs the release\n"
            "                                   2025.01.15 or a newer\n"
            "                                   one\n"
            "ffmpeg  installed  managed         ready\n");
  // Wide enough: one line each; a pipe (0) the same.
  const std::string whole =
      "TOOL    STATE      SOURCE           NOTE\n"
      "yt-dlp  installed  /usr/bin/yt-dlp  yt-dlp 2023.03.04 is too old for Dovrik, which needs "
      "the release 2025.01.15 or a newer one\n"
      "ffmpeg  installed  managed          ready\n";
  // With no width set, WrapLast has no effect.
  EXPECT_EQ(wrapped(0), whole);
  EXPECT_EQ(wrapped(200), whole);
}

// COLUMNS sets the width wherever the table goes; without it a pipe gets whole lines.
TEST(TableWidth, ColumnsHoldsForPipesToo) {
  CapturedStream piped;
  ::unsetenv("COLUMNS");
  EXPECT_EQ(TableWidth(piped.get()), 0);
  ::setenv("COLUMNS", "100", 1);
  EXPECT_EQ(TableWidth(piped.get()), 100);
  ::setenv("COLUMNS", "19", 1);
  // 19 is below the accepted range and is ignored, not rounded up; the stream is no terminal, so
  // the result is again no limit.
  EXPECT_EQ(TableWidth(piped.get()), 0);
  ::unsetenv("COLUMNS");
}

TEST(Table, ANarrowHeaderWhenTheWordsDoNotFit) {
  CapturedStream out;
  Table t = NewTable(out.get());
  t.FitTo(80, {1}, 8);
  t.Row("ID\tNAME\tSTATE\tMAX ACTIVE\tSEQUENTIAL\tPRIORITY\tSPEED LIMIT\tACTIVE\tQUEUED");
  // Flush swaps this header in after the first one fails to fit. The other columns then take 67
  // and the name's gap 2, which leaves 10 of the 79 characters for the name.
  t.NarrowHeader("ID\tNAME\tSTATE\tMAX\tSEQ\tPRIORITY\tLIMIT\tACTIVE\tQUEUED");
  t.Row(
      "06h8\tA queue whose name is longer than the table has room for\trunning\tdefault\tfalse"
      "\tnormal\t-\t0\t0");
  t.Row("scheduled\tScheduled\trunning\tdefault\tfalse\tnormal\t-\t0\t0");
  ASSERT_TRUE(t.Flush());
  // The whole header would need 83 columns however narrow the name.
  EXPECT_EQ(out.Text(),
            "ID         NAME        STATE    MAX      SEQ    PRIORITY  LIMIT  ACTIVE  QUEUED\n"
            "06h8       A qu…m for  running  default  false  normal    -      0       0\n"
            "scheduled  Scheduled   running  default  false  normal    -      0       0\n");
}

}  // namespace
}  // namespace dovrik::cli
