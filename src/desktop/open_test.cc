// Opening and revealing with stand-in opener programs on a PATH of the test's own, and a
// python-dbusmock file manager on a private session bus.
#include "desktop/open.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "desktop/internal/desktop_testing.h"
#include "support/child_process.h"
#include "support/dbus_mock.h"

namespace dovrik::desktop {
namespace {

TEST(ValidateOpenPath, RefusesInOrderAndCleansBeforeTheLookUp) {
  platform::ScopedTempDir tmp("dovrik-open");
  std::filesystem::create_directories(tmp.Path("dir/sub"));
  std::ofstream(tmp.Path("dir/file.txt")) << "x";
  struct Row {
    const char* name;
    std::string path;
    std::string error;  // empty: accepted
    std::string cleaned;
    bool is_dir = false;
  } rows[] = {
      {"empty", "", "path: required"},
      {"tab", "/tmp/a\tb", "path: contains control characters"},
      {"DEL", "/tmp/a\x7f", "path: contains control characters"},
      {"NUL", std::string("/tmp/a\0b", 8), "path: contains control characters"},
      {"quote, relative too", "say \"hi\".txt", "path: contains a quote"},
      {"relative", "dir/file.txt", "path: must be an absolute path"},
      {"backslashes", "\\\\server\\share", "path: must be an absolute path"},
      {"drive letter", "C:\\x.txt", "path: must be an absolute path"},
      {"missing, cleaned", tmp.Path("dir//./sub/../gone.txt"),
       "not found: " + tmp.Path("dir/gone.txt") + " does not exist"},
      {"under a file", tmp.Path("dir/file.txt/x"),
       "not found: " + tmp.Path("dir/file.txt/x") + " does not exist"},
      {"file, cleaned", tmp.Path("dir/./sub/../file.txt"), "", tmp.Path("dir/file.txt")},
      {"folder", tmp.Path("dir/sub/"), "", tmp.Path("dir/sub"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ValidateOpenPath(row.path);
    EXPECT_EQ(core::ErrorText(got), row.error);
    if (!got) {
      bool validation = core::As<core::ValidationError>(got.error()) != nullptr;
      EXPECT_EQ(validation, row.error.starts_with("path: "));
      EXPECT_EQ(core::Is(got.error(), core::ErrNotFound), row.error.starts_with("not found"));
      continue;
    }
    EXPECT_EQ(got->path, row.cleaned);
    EXPECT_EQ(got->is_dir, row.is_dir);
  }
}

class OpenTest : public ::testing::Test {
 protected:
  OpenTest() : path_("PATH", programs_.Bin()) {
    std::filesystem::create_directories(programs_.Path("docs/sub"));
    // Shell syntax in a name stays text: no shell reads the arguments.
    file_ = programs_.Path("docs/a b $(touch pwned);x.txt");
    std::ofstream(file_) << "x";
  }

  FakePrograms programs_;
  ScopedEnv path_;
  std::string file_;
};

TEST_F(OpenTest, TriesXdgOpenThenGioAndListsBothFailures) {
  programs_.Add("xdg-open", 0);
  ASSERT_TRUE(Open(programs_.Path("docs/sub/../a b $(touch pwned);x.txt")));
  programs_.Add("xdg-open", 1);
  programs_.Add("gio", 0);
  ASSERT_TRUE(Open(file_));
  EXPECT_EQ(programs_.Calls(), (std::vector<std::string>{"xdg-open " + file_, "xdg-open " + file_,
                                                         "gio open " + file_}));
  EXPECT_FALSE(std::filesystem::exists(programs_.Path("pwned")));

  programs_.Add("gio", 2);
  auto failed = Open(file_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(core::Is(failed.error(), core::ErrFeatureNotAvailable));
  EXPECT_EQ(failed.error().Message(),
            "feature not available: no program could open the file (xdg-open: xdg-open failed "
            "(exit status 1)\ngio: gio failed (exit status 2))");

  std::filesystem::remove(programs_.Bin() + "/gio");
  EXPECT_EQ(core::ErrorText(Open(file_)),
            "feature not available: no program could open the file (xdg-open: xdg-open failed "
            "(exit status 1)\ngio: gio: executable file not found in PATH)");
}

TEST_F(OpenTest, AMissingFileStartsNothing) {
  programs_.Add("xdg-open", 0);
  auto missing = Open(programs_.Path("docs/sub/../gone.txt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), core::ErrNotFound));
  EXPECT_EQ(missing.error().Message(),
            "not found: " + programs_.Path("docs/gone.txt") + " does not exist");
  EXPECT_EQ(core::ErrorText(Reveal("docs")), "path: must be an absolute path");
  EXPECT_TRUE(programs_.Calls().empty());
}

TEST_F(OpenTest, RevealAsksTheFileManagerElseOpensTheParent) {
  auto bus = testsupport::TestBus::Start(programs_.Path(""));
  ASSERT_TRUE(bus) << bus.error().Message();
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address());
  programs_.Add("xdg-open", 0);

  // No file manager on the bus: the parent folder is opened.
  ASSERT_TRUE(Reveal(programs_.Path("docs/sub/")));
  EXPECT_EQ(programs_.Calls(), std::vector<std::string>{"xdg-open " + programs_.Path("docs")});

  const std::string log = programs_.Path("fm.log");
  ASSERT_TRUE((*bus)->Mock("org.freedesktop.FileManager1", false,
                           {"-t", testsupport::SupportFile("dbusmock_file_manager.py")}, log));
  // A folder is itself the item shown.
  ASSERT_TRUE(Reveal(programs_.Path("docs/sub/")));
  ASSERT_TRUE(Reveal(programs_.Path("docs/x/../a b $(touch pwned);x.txt")));
  std::string docs_uri = "file://" + programs_.Path("docs");
  EXPECT_EQ(testsupport::MockCalls(log),
            (std::vector<std::string>{
                "ShowItems [\"" + docs_uri + "/sub\"] \"\"",
                "ShowItems [\"" + docs_uri + "/a%20b%20$(touch%20pwned)%3Bx.txt\"] \"\""}));
  EXPECT_EQ(programs_.Calls().size(), 1u);

  // Neither a file manager nor an opener.
  ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + programs_.Path("no-bus"));
  std::filesystem::remove(programs_.Bin() + "/xdg-open");
  auto failed = Reveal(file_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(core::Is(failed.error(), core::ErrFeatureNotAvailable));
  EXPECT_TRUE(failed.error().Message().starts_with(
      "feature not available: no program could open the file (FileManager1: connect to the "
      "session bus: "))
      << failed.error().Message();
  EXPECT_TRUE(failed.error().Message().ends_with(
      "\nxdg-open: xdg-open: executable file not found in PATH)"))
      << failed.error().Message();
}

}  // namespace
}  // namespace dovrik::desktop
