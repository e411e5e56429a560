#include "automation/internal/rename_template.h"

#include <gtest/gtest.h>

#include "automation/internal/rule_name_rows_testing.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "organize/feature.h"

namespace dovrik::automation {
namespace {

TEST(SplitName, KeepsCompoundExtensionsAndTheirCase) {
  struct Row {
    std::string name, stem, ext;
  } rows[] = {
      {"report.pdf", "report", "pdf"},
      {"Movie.MKV", "Movie", "MKV"},
      {"a.tar.gz", "a", "tar.gz"},
      {"a (1).TAR.GZ", "a (1)", "TAR.GZ"},
      {".profile", ".profile", ""},
      {"README", "README", ""},
      {"x.", "x.", ""},
      {"archive.v2.zip", "archive.v2", "zip"},
      {".tar.gz", ".tar.gz", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [stem, ext] = SplitName(r.name);
    EXPECT_EQ(stem, r.stem);
    EXPECT_EQ(ext, r.ext);
  }
}

TEST(ExpandTemplate, RendersTokensInOnePass) {
  // 1 May 2024, 09:05:07 on a wall clock two hours east of UTC.
  const core::OffsetTime when{.utc = core::ParseRFC3339("2024-05-01T07:05:07Z").value(),
                              .offset_seconds = 7200};
  core::Task task;
  task.id = "t42";
  task.url = "https://WWW.Example.org:8443/files/x?y=1";
  task.category = "documents";
  struct Row {
    std::string tmpl, name, want;
    int counter = 1;
  } rows[] = {
      {"{name}-{date}", "report.pdf", "report-2024-05-01.pdf"},
      {"{name}.{ext}", "Movie.MKV", "Movie.MKV"},
      {"{name}.pdf", "a.pdf", "a.pdf"},
      {"{name}.PDF", "a.pdf", "a.PDF"},
      {"{name}-x", "archive.tar.gz", "archive-x.tar.gz"},
      {"{domain}_{category}_{id}", "f.bin", "example.org_documents_t42.bin"},
      {"{time} {counter}", "f", "09-05-07 12", 12},
      {"file-{counter}", "f.txt", "file-3.txt", 3},
      // A token's text is never read again, unknown tokens and other cases stay.
      {"{name}", "{ext}.txt", "{ext}.txt"},
      {"{Name} {nope}", "f.txt", "{Name} {nope}.txt"},
      {" . . ", "f.txt", ""},
      {"{ext}", ".profile", ""},
      {"  spaced  ", "f.txt", "spaced.txt"},
      {"a/b", "f.txt", "b.txt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tmpl + " on " + r.name);
    EXPECT_EQ(ExpandTemplate(r.tmpl, task, r.name, when, r.counter, 200), r.want);
  }
  // The result is cut to the longest name allowed, keeping the extension.
  std::string long_name = ExpandTemplate(std::string(300, 'n'), task, "f.txt", when, 1, 32);
  EXPECT_EQ(long_name.size(), 32u);
  EXPECT_TRUE(long_name.ends_with(".txt"));
}

TEST(RuleTemplateName, TheRulesOwnUnlessMarkedOrganize) {
  const core::OffsetTime when{.utc = core::ParseRFC3339(kRowsInstant).value(),
                              .offset_seconds = 7200};
  const core::Settings settings = core::DefaultSettings("/dl");
  core::Task task;
  task.id = kRowsTask;
  task.url = kRowsURL;
  task.category = kRowsCategory;
  for (const RuleNameRow& r : RuleNameRows()) {
    SCOPED_TRACE(r.tmpl + " on " + r.name);
    // A rule without a mark speaks the rules' own, whether organize is there or not.
    for (const core::TemplateNameFunc& organize : {core::TemplateNameFunc(organize::TemplateName),
                                                   core::TemplateNameFunc()}) {
      EXPECT_EQ(RuleTemplateName("", r.tmpl, task, r.name, when, settings, organize), r.want);
      EXPECT_EQ(RuleTemplateName(core::kRenameDialectClassic, r.tmpl, task, r.name, when, settings,
                                 organize),
                r.want);
    }
    EXPECT_EQ(RuleTemplateName(core::kRenameDialectOrganize, r.tmpl, task, r.name, when, settings,
                               organize::TemplateName),
              r.organize);
  }
  // Without organize's templates a rule marked for them names nothing.
  EXPECT_EQ(RuleTemplateName(core::kRenameDialectOrganize, "{name}-x", task, "f.txt", when,
                             settings, nullptr),
            "");
}

TEST(TemplateDomain, DropsWwwPortAndCase) {
  EXPECT_EQ(TemplateDomain("http://www.A.example:81/x"), "a.example");
  EXPECT_EQ(TemplateDomain("http://wwwx.example./"), "wwwx.example");
  EXPECT_EQ(TemplateDomain("magnet:?xt=urn:btih:abc"), "");
  EXPECT_EQ(TemplateDomain("http://[::1"), "");
}

TEST(StripCopySuffix, OnlyTheNumberedCopyForm) {
  struct Row {
    std::string stem;
    bool stripped;
    std::string base;
  } rows[] = {{"Name (2)", true, "Name"}, {"Name (12)", true, "Name"}, {"Name(2)", false, ""},
              {"Name ()", false, ""},     {"Name (x)", false, ""},     {"(3)", false, ""},
              {" (3)", true, ""},         {"a (1) (2)", true, "a (1)"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stem);
    std::string base;
    EXPECT_EQ(StripCopySuffix(r.stem, base), r.stripped);
    if (r.stripped) {
      EXPECT_EQ(base, r.base);
    }
  }
}

}  // namespace
}  // namespace dovrik::automation
