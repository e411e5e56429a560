/*
 * Runs previews through a real Service with a temporary store, a fake clock in UTC and a small
 * preparer in place of the automation rules. The tests edit the settings the service shares with
 * the fixture, ask for a preview and compare folder, name, category, rule and warnings, or the
 * refusal. The counter test also reads the store directly, to show that a preview leaves it
 * unchanged.
 */
#include "organize/internal/preview.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "organize/internal/organize_testing.h"
#include "organize/internal/templates.h"
#include "organize/service.h"

namespace dovrik::organize {
namespace {

using testing::Bg;

// Stands in for the automation rules: places .iso files and names .bin files, as rule r7.
class RulesStandIn final : public core::Preparer {
 public:
  std::string Name() const override { return "automation.rules"; }
  // Below organize's 300, so the folder or name set here is already on the task when organize
  // runs.
  int Order() const override { return 200; }
  core::Result<void> Prepare(const core::Context&, core::Task& task,
                             const core::AddRequest*) override {
    if (task.name.ends_with(".iso")) {
      task.dir = "/srv/images";
      // The "rule:" prefix is what the preview looks for when it reports a rule; without it the
      // result's rule would stay empty.
      task.meta["dirSource"] = "rule:r7";
    }
    if (task.name.ends_with(".bin")) {
      task.name = "firmware.bin";
      task.meta["nameSource"] = "rule:r7";
    }
    if (task.name == "refuse.txt") return core::Fail(core::Error::New("excluded by a rule"));
    return {};
  }
};

class Previews : public ::testing::Test {
 protected:
  void SetUp() override {
    *home_.settings = core::DefaultSettings("/home/u/Downloads");
    // Base hands over the settings pointer itself, not a copy of the settings, so a test can still
    // change them after the service is built.
    Options o = home_.Base();
    // The null entry checks that absent preparers are skipped; calling one would crash every test
    // of this fixture.
    o.preview = {nullptr, std::make_shared<RulesStandIn>()};
    svc_ = Service::New(std::move(o)).value();
  }
  core::Result<PreviewResult> Preview(PreviewRequest r, std::string_view lang = "en") {
    return svc_->Preview(Bg(), lang, r);
  }
  // Declared before svc_ and therefore destroyed after it: the service uses the store and the
  // clock that home_ owns.
  testing::ServiceHome home_;
  std::shared_ptr<Service> svc_;
};

TEST_F(Previews, ShowWhereALinkWouldLand) {
  home_.settings->organize.by_domain = true;
  home_.settings->organize.by_date = "yyyy";
  auto r = Preview({.url = "https://www.example.co.uk/v.mp4"});
  ASSERT_TRUE(r) << r.error().Message();
  // The folder is built from the default folder, the category's folder, the domain and the year.
  // The domain drops "www" but keeps "example.co.uk" whole, because "co.uk" is a public suffix;
  // the year comes from the fake clock.
  EXPECT_EQ(r->dir, "/home/u/Downloads/Video/example.co.uk/2023");
  EXPECT_EQ(r->name, "v.mp4");
  EXPECT_EQ(r->category, "video");
  EXPECT_TRUE(r->rule.empty());
  EXPECT_TRUE(r->warnings.empty());

  auto program = Preview({.url = "https://example.com/dl?id=1", .name = "setup.exe"});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->warnings, std::vector<std::string>{"executable"});
  // U+202E reverses the display of what follows, so this program would appear as "reportexe.pdf".
  // The character is removed from the name, yet its warning must remain beside the one for the
  // executable.
  auto reversed = Preview({.url = "https://example.com/x", .name = "report\u202Efdp.exe"});
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->name, "reportfdp.exe");
  EXPECT_EQ(reversed->warnings, (std::vector<std::string>{"rtl_override", "executable"}));
}

TEST_F(Previews, TheRuleThatDecidedAndMagnetNames) {
  auto placed = Preview({.url = "https://example.com/os.iso"});
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->dir, "/srv/images");
  EXPECT_EQ(placed->rule, "r7");
  auto named = Preview({.url = "https://example.com/fw.bin"});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "firmware.bin");
  EXPECT_EQ(named->rule, "r7");
  auto refused = Preview({.url = "https://example.com/refuse.txt"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "excluded by a rule");

  // With this template an ordinary file's name would get a counter, so the unchanged movie name
  // below shows that the template is not applied to a magnet link.
  home_.settings->organize.rename_template = "{name}-{counter}";
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  auto with_name = Preview({.url = magnet + "&dn=Big%20Movie.mkv"});
  ASSERT_TRUE(with_name) << with_name.error().Message();
  EXPECT_EQ(with_name->name, "Big Movie.mkv");  // torrents keep their names
  auto without = Preview({.url = magnet});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->name, "download");
}

TEST_F(Previews, CountersArePeekedNotTaken) {
  home_.settings->organize.rename_template = "{category}-{counter:3}";
  // Two rounds with the same answer: had the first preview taken the number, the second would show
  // 002.
  for (int i = 0; i < 2; ++i) {
    auto r = Preview({.url = "https://example.com/a.pdf"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "Documents-001.pdf");
  }
  // Takes a number for real and gets 1, which proves that the previews before it used none. The
  // key is made from the final folder, category included.
  EXPECT_EQ(
      home_.db->Values().IncrementCounter(Bg(), CounterKey("/home/u/Downloads/Documents")).value(),
      1);
  // The preview now shows 002, so it reads the same counter that was just raised.
  EXPECT_EQ(Preview({.url = "https://example.com/a.pdf"})->name, "Documents-002.pdf");
}

TEST_F(Previews, RefusalsNameTheirFieldInTheCallersLanguage) {
  // With only https allowed, the well-formed http link is refused with the same message as text
  // that is no URL at all.
  home_.settings->security.allowed_schemes = {"https"};
  struct Row {
    PreviewRequest request;
    std::string lang, field, message;
  } rows[] = {
      {{.url = "  "}, "en", "url", "a URL is required"},
      {{.url = ""}, "fr", "url", "une URL est requise"},
      {{.url = "http://example.com/a"},
       "en",
       "url",
       "the URL is not valid or its scheme is not allowed"},
      {{.url = "not a url"},
       "fr",
       "url",
       "l'URL n'est pas valide ou son protocole n'est pas autorisé"},
      {{.url = "https://example.com/a", .size = -1}, "en", "size", "the size cannot be negative"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto r = Preview(row.request, row.lang);
    ASSERT_FALSE(r);
    auto invalid = core::As<core::ValidationError>(r.error());
    ASSERT_NE(invalid, nullptr) << r.error().Message();
    // The field stays the same in each language; only the message is translated.
    EXPECT_EQ(invalid->field, row.field);
    EXPECT_EQ(invalid->message, row.message);
  }
}

}  // namespace
}  // namespace dovrik::organize
