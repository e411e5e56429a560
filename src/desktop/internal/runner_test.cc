// The command runner with real /bin/sh programs: bounded capture, deadlines, programs left behind
// holding the output, and the one-line summaries that failures carry.
#include "desktop/internal/runner.h"

#include <gtest/gtest.h>

#include "core/context.h"

namespace dovrik::desktop {
namespace {

TEST(Summarize, FirstLineWithTextCutAtACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";
  std::string multibyte = "a";
  for (int i = 0; i < 100; ++i) multibyte += e_acute;  // 201 bytes; byte 200 starts an é
  std::string cut = "a";
  for (int i = 0; i < 99; ++i) cut += e_acute;
  struct Row {
    const char* name;
    std::string output;
    std::string summary;
  } rows[] = {
      {"empty", "", ""},
      // Only the whole output is trimmed: the first line keeps its own trailing blanks.
      {"blank lines first", "\n\n  \n first words  \nsecond line\n", "first words  "},
      {"CR LF keeps its CR", "one\r\ntwo\r\n", "one\r"},
      {"exactly 200 bytes", std::string(200, 'x') + "\nrest", std::string(200, 'x')},
      {"201 ASCII bytes", std::string(201, 'x'), std::string(200, 'x') + "\u2026"},
      {"201 bytes ending inside a character", multibyte, cut + "\u2026"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Summarize(row.output), row.summary);
  }
}

TEST(ExecRunner, CapturesBothStreamsUpToTheLimitAndReportsFailures) {
  ExecRunner runner;
  struct Row {
    const char* name;
    std::string script;
    size_t output_size;
    std::string error;
  } rows[] = {
      {"100,000 bytes", "head -c 100000 /dev/zero | tr '\\0' x", kOutputLimit, ""},
      // The program is never blocked by the cap: it runs to its end and its status counts.
      {"1 MiB, then a failure", "head -c 1048576 /dev/zero | tr '\\0' y; exit 4", kOutputLimit,
       "sh exited with status 4: " + std::string(200, 'y') + "\u2026"},
      {"both streams", "echo out; echo err >&2; exit 3", 8, "sh exited with status 3: out"},
      {"killed by a signal", "echo bye; kill -TERM $$", 4, "sh exited with status -1: bye"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult run = runner.Run(core::Context::Background(), "sh", {"-c", row.script});
    EXPECT_EQ(run.output.size(), row.output_size);
    EXPECT_EQ(run.error ? run.error.Message() : "", row.error);
  }
  RunResult one_mib =
      runner.Run(core::Context::Background(), "sh", {"-c", "head -c 1048576 /dev/zero"});
  EXPECT_EQ(one_mib.output, std::string(kOutputLimit, '\0'));
  EXPECT_FALSE(one_mib.error);
}

TEST(ExecRunner, AHungCommandIsKilledAtTheCallersDeadlineWithItsSummary) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(1));
  RunResult run = ExecRunner().Run(ctx, "sh", {"-c", "echo waiting; exec sleep 600"});
  cancel();
  EXPECT_EQ(run.output, "waiting\n");
  EXPECT_EQ(run.error.Message(), "sh exited with status -1: waiting");
}

TEST(ExecRunner, AProgramLeftHoldingTheOutputIsCutOffAfterTheGrace) {
  // The shell exits at once; the sleep it left behind keeps the output pipe open.
  RunResult run =
      ExecRunner().Run(core::Context::Background(), "sh", {"-c", "echo started; sleep 600 &"});
  EXPECT_EQ(run.output, "started\n");
  EXPECT_EQ(run.error.Message(), "sh: output still open 2s after the program ended");
}

TEST(ExecRunner, AMissingProgramGivesTheSearchErrorItself) {
  ExecRunner runner("/nonexistent:relative/bin");
  RunResult run = runner.Run(core::Context::Background(), "sh", {"-c", "true"});
  EXPECT_EQ(run.error.Message(), "sh: executable file not found in PATH");
  EXPECT_TRUE(run.output.empty());
  EXPECT_EQ(core::ErrorText(runner.LookPath("sh")), "sh: executable file not found in PATH");
  EXPECT_EQ(ExecRunner("/bin").LookPath("sh").value_or(""), "/bin/sh");
}

}  // namespace
}  // namespace dovrik::desktop
