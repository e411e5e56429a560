/*
 * Checks the printed table, the progress text and the verdict after an installation by building
 * daemon states by hand and comparing whole strings, so a changed space or word fails a test.
 * Printed captures what PrintToolsTable writes through a stream in memory; the other two functions
 * are compared by what they return. No daemon is involved.
 */
#include "cli/tools_output.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/exit_error.h"

namespace dovrik::cli {
namespace {

std::string Printed(const client::MediaTools& tools) {
  ::unsetenv("COLUMNS");  // the whole table, whatever the environment's width
  char* buf = nullptr;
  size_t size = 0;
  // The memory stream makes buf and size valid only on a flush or close, so the file is closed
  // before the text is copied. The buffer belongs to the caller and is freed after the copy.
  std::FILE* f = ::open_memstream(&buf, &size);
  core::Result<void> printed = PrintToolsTable(f, tools);
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  // Checked once the buffer is released. ASSERT_TRUE would not compile here, since it needs a
  // function that returns void.
  EXPECT_TRUE(printed) << printed.error().Message();
  return out;
}

TEST(PrintToolsTable, ShowsStatesNotesAndTheClosingLine) {
  // The notes come from different sources: the update flag, an installed tool's error, a hint
  // without an error, and a missing tool's error that holds an escape character.
  client::MediaTools tools{
      .ready = false,
      .tools = {{.name = "yt-dlp",
                 .installed = true,
                 .version = "2026.01.01",
                 .managed = true,
                 .source = "managed",
                 .update_available = true},
                {.name = "ffmpeg",
                 .installed = true,
                 .version = "7.1",
                 .source = "system",
                 .error = "download failed"},
                {.name = "deno",
                 .installable = false,
                 .install_hint = "install deno from x",
                 .error = ""},
                {.name = "aria", .installable = true, .error = "\x1b[2Jboom"}}};
  // The escape character is gone from the note of aria while the rest stays. The two absent tools
  // choose the closing line, although ffmpeg has an error as well.
  EXPECT_EQ(Printed(tools),
            "TOOL    STATE      VERSION     SOURCE   NOTE\n"
            "yt-dlp  installed  2026.01.01  managed  update available\n"
            "ffmpeg  installed  7.1         system   download failed\n"
            "deno    missing    -           -        install deno from x\n"
            "aria    missing    -           -        [2Jboom\n"
            "Some video tools are missing: run \"dovrik tools install\".\n");
  // Every tool is there but one cannot be used: nothing is said to be missing.
  EXPECT_EQ(Printed({.ready = false,
                     .tools = {{.name = "yt-dlp",
                                .installed = true,
                                .version = "2023.03.04",
                                .source = "path",
                                .error = "yt-dlp 2023.03.04 is too old"}}}),
            "TOOL    STATE      VERSION     SOURCE  NOTE\n"
            "yt-dlp  installed  2023.03.04  path    yt-dlp 2023.03.04 is too old\n"
            "Some video tools cannot be used: see the notes above.\n");
  // Without tools only the header and the closing line remain. 1536 bytes are 1.5 times 1024, and
  // a total of 0 counts as unknown, so no "of" follows.
  struct Row {
    bool installing, ready;
    std::optional<client::MediaToolsProgress> progress;
    std::string closing;
  } rows[] = {
      {true, false, client::MediaToolsProgress{.name = "yt-dlp", .received = 1536, .total = 0},
       "Installing yt-dlp: 1.5 KiB"},
      {true, false, std::nullopt, "An installation is in progress."},
      {false, true, std::nullopt, "The video tools are ready."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.closing);
    std::string out =
        Printed({.ready = row.ready, .installing = row.installing, .progress = row.progress});
    EXPECT_EQ(out, "TOOL  STATE  VERSION  SOURCE  NOTE\n" + row.closing + "\n");
  }
}

TEST(ProgressText, ShowsTheTotalWhenKnown) {
  // A negative total counts as unknown, just like zero.
  EXPECT_EQ(ProgressText({.name = "x", .received = 1024, .total = -1}), "1.0 KiB");
  EXPECT_EQ(ProgressText({.name = "x", .received = 1024, .total = 2048}), "1.0 KiB of 2.0 KiB");
}

TEST(CheckToolsInstalled, ReportsWhatIsStillMissing) {
  // ffmpeg is not installable and has no error, so it is never reported; deno is installed, so its
  // error counts only when deno is named.
  client::MediaTools state{
      .tools = {{.name = "yt-dlp", .installed = false, .installable = true, .error = "no net"},
                {.name = "ffmpeg", .installed = false, .installable = false},
                {.name = "deno", .installed = true, .installable = true, .error = "stale"}}};
  struct Row {
    std::vector<std::string> names;
    std::string want;  // empty: no error
  } rows[] = {
      {{}, "not installed: yt-dlp: no net"},
      {{"yt-dlp"}, "not installed: yt-dlp: no net"},
      {{"ffmpeg"}, ""},
      {{"deno"}, "not installed: deno: stale"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    core::Result<void> checked = CheckToolsInstalled(state, row.names);
    EXPECT_EQ(checked ? "" : checked.error().Message(), row.want);
  }
}

}  // namespace
}  // namespace dovrik::cli
