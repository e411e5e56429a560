#include "cli/output.h"

#include <gtest/gtest.h>

#include "cli/stream_testing.h"
#include "core/json.h"

namespace dovrik::cli {
namespace {

TEST(PrintJSON, IndentsAndKeepsMarkupCharacters) {
  CapturedStream empty, object;
  ASSERT_FALSE(PrintJSON(empty.get(), core::Json::array()));
  EXPECT_EQ(empty.Text(), "[]\n");
  core::Json value = core::Json::object();
  value["name"] = "<b>Tom & Jerry</b>";
  value["ids"] = core::Json::array({1, 2});
  ASSERT_FALSE(PrintJSON(object.get(), value));
  EXPECT_EQ(object.Text(),
            "{\n  \"name\": \"<b>Tom & Jerry</b>\",\n  \"ids\": [\n    1,\n    2\n  ]\n}\n");
}

TEST(PrintJSON, ActionResultsLeaveOutAnEmptyError) {
  CapturedStream out;
  core::Json list = core::Json::array({core::ToJson(ActionResult{.id = "a1", .ok = true}),
                                       core::ToJson(ActionResult{.id = "b2", .error = "task not found"})});
  ASSERT_FALSE(PrintJSON(out.get(), list));
  EXPECT_EQ(out.Text(),
            "[\n  {\n    \"id\": \"a1\",\n    \"ok\": true\n  },\n  {\n    \"id\": \"b2\",\n"
            "    \"ok\": false,\n    \"error\": \"task not found\"\n  }\n]\n");
}

TEST(PrintText, ReportsAFailedWrite) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  core::Error err = PrintText(full, "hello\n");
  std::fclose(full);
  EXPECT_EQ(err.Message(), "write output: No space left on device");
}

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
  table.Row(std::vector<std::string>{"22", "é\x1b[2J", "failed\tnow"});
  ASSERT_FALSE(table.Flush());
  EXPECT_EQ(out.Text(),
            "ID  NAME        STATUS\n"
            "1   ubuntu.iso  active\n"
            "22  é[2J        failed now\n");
}

}  // namespace
}  // namespace dovrik::cli
