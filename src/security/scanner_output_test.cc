#include "security/internal/scanner_output.h"

#include <gtest/gtest.h>

namespace dovrik::security::internal {
namespace {

TEST(ScannerOutput, Signatures) {
  struct Row {
    const char* name;
    std::string output;
    std::string clam, defender;
  } rows[] = {
      {"clam line", "/d/a.exe: Win.Test.EICAR_HDB-1 FOUND\n", "Win.Test.EICAR_HDB-1", ""},
      {"clam line with CRLF and colon path", "C:\\x: y.exe: Eicar-Sig FOUND\r\n", "Eicar-Sig", ""},
      {"clam without path", "Bad.Sig FOUND", "Bad.Sig", ""},
      {"first FOUND line decides", "/a: OK\n/b: One FOUND\n/c: Two FOUND\n", "One", ""},
      {"defender name with colons", "Scanning...\n  Threat        : Virus:DOS/EICAR_Test_File\n",
       "", "Virus:DOS/EICAR_Test_File"},
      {"defender label any case", "THREAT: X\n", "", "X"},
      {"no verdict lines", "all good\nFOUND\n", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ClamSignature(row.output), row.clam);
    EXPECT_EQ(DefenderSignature(row.output), row.defender);
  }
}

TEST(ScannerOutput, FirstLineCutsAtACharacterBoundary) {
  EXPECT_EQ(FirstLine("\n  \r\n  hello world  \nnext"), "hello world");
  EXPECT_EQ(FirstLine(" \n\t\n"), "");
  std::string text = std::string(199, 'a') + "\xC3\xA9" + "tail";  // é spans bytes 199 and 200
  EXPECT_EQ(FirstLine(text), std::string(199, 'a'));
  std::string exact = std::string(200, 'b') + "c";
  EXPECT_EQ(FirstLine(exact), std::string(200, 'b'));
}

TEST(ScannerOutput, EngineErrorRedactsTheFirstLine) {
  EXPECT_EQ(EngineError(2, ""), "scanner exited with code 2");
  EXPECT_EQ(EngineError(1, "\ncannot fetch https://bob:hunter2@example.com/db\nmore"),
            "scanner exited with code 1: cannot fetch https://bob:***@example.com/db");
  EXPECT_EQ(EngineError(-1, "  "), "scanner exited with code -1");
}

TEST(ScannerOutput, CustomArgsPlaceTheFile) {
  EXPECT_EQ(CustomArgs({"--report", "--target={file}"}, "/d/f"),
            (std::vector<std::string>{"--report", "--target=/d/f"}));
  EXPECT_EQ(CustomArgs({}, "/d/f"), (std::vector<std::string>{"/d/f"}));
  EXPECT_EQ(CustomArgs({"-v"}, "/d/f"), (std::vector<std::string>{"-v", "/d/f"}));
  EXPECT_EQ(CustomArgs({"{file}:{file}", "{file}"}, "/{file}"),
            (std::vector<std::string>{"/{file}:/{file}", "/{file}"}));
}

}  // namespace
}  // namespace dovrik::security::internal
