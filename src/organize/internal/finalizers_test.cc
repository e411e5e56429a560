/*
 * Table-driven checks of the name and content rules: each table pairs an input with the exact
 * result, and a scoped trace names the failing row. The extension and better-name tests look up
 * real file types by name, so they depend on the type table as well as on the rule under test. The
 * warning test builds a task, a request and settings per row and runs the check twice on the same
 * task, because the warnings are stored in that task.
 */
#include "organize/internal/finalizers.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace dovrik::organize {
namespace {

// The rows separate an unknown extension from a wrong one: "xyz12" fits a PDF because nothing is
// known about it, while "html" is known to belong to other content. For text the test is looser,
// so "log" fits and just the binary "pdf" and "jpg" fail.
TEST(Fits, UnknownExtensionsNeverContradict) {
  const FileType* pdf = TypeByName("pdf");
  const FileType* text = TypeByName("text");
  // The rows below dereference both pointers, so a missing type has to end the test here.
  ASSERT_NE(pdf, nullptr);
  ASSERT_NE(text, nullptr);
  struct Row {
    std::string ext;
    const FileType* type;
    bool fits;
  } rows[] = {
      {"pdf", pdf, true},   {"html", pdf, false}, {"php", pdf, false}, {"xyz12", pdf, true},
      {"bin", pdf, true},   {"txt", text, true},  {"log", text, true}, {"pdf", text, false},
      {"jpg", text, false}, {"dat", text, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ext + " for " + row.type->name);
    EXPECT_EQ(Fits(row.ext, *row.type), row.fits);
  }
}

TEST(FlagValue, Table) {
  for (std::string_view flag : {"1", "0042", "y", "N", "no", "On", "OFF", "yes", "true", "FALSE"}) {
    EXPECT_TRUE(FlagValue(flag)) << flag;
  }
  // The empty string holds no non-digit, yet it must not pass as digits only. "1a" and "-1" show
  // that one other character is enough to make a value a name.
  for (std::string_view name : {"", "plan.pdf", "1a", "maybe", "-1"}) {
    EXPECT_FALSE(FlagValue(name)) << name;
  }
}

// An empty result means the current name stays. In the title row "file.pdf" has a generic base, so
// "Quarterly" wins and takes over "pdf"; in the page row "Report.php" gives up its page extension
// for the same reason. "data.pdf" is refused because its base is as generic as the name it would
// replace.
TEST(BetterName, CandidatesFromTheFinalURLThenTheURL) {
  const FileType* pdf = TypeByName("pdf");
  const FileType* html = TypeByName("html");
  struct Row {
    std::string name_of_case, url, final_url, name;
    const FileType* type;
    std::string want;
  } rows[] = {
      {"final URL's file", "http://h/download.php", "http://h/files/Annual%20Report.pdf",
       "download.php", pdf, "Annual Report.pdf"},
      {"query value with a path", "http://h/get.php?file=docs%2Fplan.pdf", "", "get.php", pdf,
       "plan.pdf"},
      {"flag values give nothing", "http://h/download.php?download=1&attachment=true", "",
       "download.php", pdf, ""},
      {"title without extension keeps the good one", "http://h/file?title=Quarterly", "",
       "file.pdf", pdf, "Quarterly.pdf"},
      {"a page candidate loses its extension", "http://h/?name=Report.php", "", "download.pdf", pdf,
       "Report.pdf"},
      {"a generic candidate is skipped", "http://h/index.html?f=data.pdf", "", "get.php", pdf, ""},
      {"the same name is no better", "http://h/download.php", "", "download.php", pdf, ""},
      {"a good name takes only a fitting candidate", "http://h/y/other.html", "", "report.pdf", pdf,
       ""},
      {"html page names stand", "http://h/a/story.php", "", "index.html", html, "story.php"},
      {"no URL", "", "", "download.tmp", nullptr, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name_of_case);
    core::Task t;
    t.url = row.url;
    // The key stays absent when a row has no final URL, so those rows exercise the task's own URL
    // alone.
    if (!row.final_url.empty()) t.meta["finalUrl"] = row.final_url;
    EXPECT_EQ(BetterName(t, row.type, row.name, 200), row.want);
  }
}

TEST(CleanThreatName, NeverKeepsControlOrBidiCharacters) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"  Eicar-Test-Signature \n", "Eicar-Test-Signature"},
      {"Win.\x01Trojan\x7F", "Win.Trojan"},
      {"evil\u202Etxt.exe", "eviltxt.exe"},
      {"\u2066\u2069", "unknown threat"},
      {"", "unknown threat"},
      {"bad\xFFname", "bad\uFFFDname"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(CleanThreatName(row.in), row.want);
  }
  // 199 one-byte letters put the first two-byte character on bytes 200 and 201. A plain cut at 200
  // would leave half of it, so the expected result falls back to 199 bytes.
  std::string long_name(199, 'a');
  long_name += "\u00e9\u00e9";  // a two-byte character across the 200th byte
  std::string cut = CleanThreatName(long_name + std::string(300, 'b'));
  EXPECT_EQ(cut, std::string(199, 'a'));
  EXPECT_TRUE(core::ValidUtf8(cut));
  // With one-byte characters the full 200 bytes are used, which shows that the shorter result
  // above comes from the boundary and not from a lower limit.
  EXPECT_EQ(CleanThreatName(std::string(500, 'x')).size(), 200u);
}

// Warnings are compared as an ordered list, so rtl_override must come before executable. In the
// URL row %E2%80%AE decodes to the override character U+202E, and the trailing slash must not hide
// that path element.
TEST(CheckName, BidiControlsAndNameWarnings) {
  struct Row {
    std::string name_of_case, name, url, requested, mime;
    bool warn_executables;
    std::string want_name;
    std::vector<std::string> want;
  } rows[] = {
      {"override in the name",
       "report\u202Efdp.exe",
       "http://h/x",
       "",
       "",
       true,
       "reportfdp.exe",
       {"rtl_override", "executable"}},
      {"override in the URL only",
       "report.pdf",
       "http://h/a%E2%80%AEb.pdf/",
       "",
       "",
       true,
       "report.pdf",
       {"rtl_override"}},
      {"isolate in the requested name",
       "clean.pdf",
       "http://h/x",
       "a\u2066b.pdf",
       "",
       true,
       "clean.pdf",
       {"rtl_override"}},
      {"executables off", "setup.exe", "http://h/setup.exe", "", "", false, "setup.exe", {}},
      {"double extension stays",
       "invoice.pdf.exe",
       "http://h/i",
       "",
       "",
       false,
       "invoice.pdf.exe",
       {"double_extension"}},
      {"announced program type",
       "tool",
       "http://h/tool",
       "",
       "application/x-msdownload",
       true,
       "tool",
       {"executable"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name_of_case);
    core::Settings s;
    s.security.warn_executables = row.warn_executables;
    core::Task t{.url = row.url, .name = row.name};
    core::AddRequest req{.url = row.url, .name = row.requested, .mime_type = row.mime};
    CheckName(t, &req, s);
    EXPECT_EQ(t.name, row.want_name);
    EXPECT_EQ(t.warnings, row.want);
    // Again: nothing doubles.
    CheckName(t, &req, s);
    EXPECT_EQ(t.warnings, row.want);
  }
  // A null request and a URL that is no usable address must both be tolerated, and an ordinary
  // name then gives no warning.
  core::Task no_request{.url = "::", .name = "a.txt"};
  CheckName(no_request, nullptr, core::Settings{});
  EXPECT_TRUE(no_request.warnings.empty());
}

}  // namespace
}  // namespace dovrik::organize
