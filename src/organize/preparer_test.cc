// The organize preparer in the real engine over a real task store: folders by category, site and
// date, templates with counters that outlive a restart, and what is left alone.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/timefmt.h"
#include "engine/engine_testing.h"
#include "organize/internal/folders.h"
#include "organize/internal/organize_testing.h"
#include "organize/internal/templates.h"
#include "organize/service.h"

namespace dovrik::organize {
namespace {

using testing::Bg;
using testing::ReadFile;
using testing::WriteFile;

// 2023-11-14T23:13:20+01:00 in Paris: the engine home's fake clock.
constexpr std::string_view kMonth = "2023-11";

class OrganizeWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.StopMainQueue();
    StartEngine();
  }
  void TearDown() override {
    if (svc_) (void)svc_->Close();
    if (engine_) (void)engine_->Close();
  }

  void StartEngine() {
    engine_ = home_.NewEngine();
    ASSERT_TRUE(engine_->Start(Bg()));
    svc_ = Service::New(Options{.settings = [e = engine_.get()] { return e->Status().Settings(); },
                                .store = store_ != nullptr ? store_ : home_.store.get(),
                                .manager = engine_.get(),
                                .capabilities = &engine_->Hooks(),
                                .outputs = &engine_->Contents(),
                                .paths = home_.paths,
                                .logger = home_.logger,
                                .clock = &home_.clock,
                                .location = platform::Zone::Named("Europe/Paris").value()})
               .value();
    engine_->Hooks().AddPreparer(svc_->Preparer());
  }

  void Restart() {
    ASSERT_TRUE(svc_->Close());
    ASSERT_TRUE(engine_->Close());
    svc_.reset();
    engine_.reset();
    StartEngine();
  }

  void Configure(const std::function<void(core::Settings&)>& edit) {
    core::Settings s = *engine_->Status().Settings();
    edit(s);
    auto applied = engine_->Status().UpdateSettings(Bg(), s);
    ASSERT_TRUE(applied) << applied.error().Message();
  }

  core::Task Add(core::AddRequest req) {
    auto t = engine_->Tasks().AddTask(Bg(), req);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : core::Task();
  }

  std::string Default() const { return engine_->Status().Settings()->downloads.default_dir; }

  engine::EngineHome home_;
  store::Store* store_ = nullptr;
  std::unique_ptr<engine::Engine> engine_;
  std::shared_ptr<Service> svc_;
};

TEST_F(OrganizeWithEngine, AVideoLandsInItsCategorySiteAndMonth) {
  Configure([](core::Settings& s) {
    s.organize.by_domain = true;
    s.organize.by_date = "yyyy-mm";
  });
  core::Task t = Add({.url = "https://www.example.co.uk/v.mp4"});
  EXPECT_EQ(t.category, "video");
  EXPECT_EQ(t.dir, Default() + "/Video/example.co.uk/" + std::string(kMonth));
  EXPECT_EQ(t.meta["dirSource"], "organize");
  EXPECT_EQ(engine_->Tasks().GetTask(t.id)->dir, t.dir);

  // The default folder written differently is still the engine's choice.
  t = Add({.url = "https://www.example.co.uk/w.mp4", .dir = Default() + "/"});
  EXPECT_EQ(t.meta["dirSource"], "user");
  EXPECT_EQ(t.dir, Default());
}

TEST_F(OrganizeWithEngine, WhatTheUserChoseStays) {
  Configure([](core::Settings& s) { s.organize.rename_template = "{category}-{name}"; });
  const std::string mine = home_.tmp.Path("mine");
  core::Task t = Add({.url = "http://127.0.0.1:1/a.mp4", .name = "keep.mp4", .dir = mine});
  EXPECT_EQ(t.dir, mine);
  EXPECT_EQ(t.name, "keep.mp4");
  EXPECT_EQ(t.meta["dirSource"], "user");
  EXPECT_EQ(t.meta["nameSource"], "user");
  EXPECT_FALSE(t.meta.contains("organize.template"));

  t = Add({.url = "http://127.0.0.1:1/b.mp4"});
  EXPECT_EQ(t.name, "Video-b.mp4");
  EXPECT_EQ(t.dir, Default() + "/Video");
  EXPECT_EQ(t.meta["nameSource"], "organize");
  EXPECT_EQ(t.meta["organize.templateSource"], "b.mp4");
  EXPECT_EQ(t.meta["organize.templated"], "Video-b.mp4");
  EXPECT_EQ(t.meta["organize.template"], "{category}-{name}");
  EXPECT_EQ(t.meta["organize.templateTime"], "2023-11-14T23:13:20+01:00");
  EXPECT_FALSE(t.meta.contains("organize.counter"));
}

TEST_F(OrganizeWithEngine, CountersNumberOneFolderAcrossARestart) {
  Configure([](core::Settings& s) { s.organize.rename_template = "{category}-{counter:4}"; });
  core::Task first = Add({.url = "http://127.0.0.1:1/v.mp4"});
  EXPECT_EQ(first.name, "Video-0001.mp4");
  EXPECT_EQ(first.meta["organize.counter"], "1");
  // Another folder has its own counter.
  core::Task doc = Add({.url = "http://127.0.0.1:1/r.pdf"});
  EXPECT_EQ(doc.name, "Documents-0001.pdf");
  Restart();
  core::Task second = Add({.url = "http://127.0.0.1:1/v.mp4"});
  EXPECT_EQ(second.name, "Video-0002.mp4");
  EXPECT_EQ(second.meta["organize.counter"], "2");
  EXPECT_EQ(home_.store->Values().PeekCounter(Bg(), CounterKey(Default() + "/Video")).value(), 3);
}

TEST_F(OrganizeWithEngine, APreviewOnlyPeeksAndARefusedNameStillUsesItsNumber) {
  core::Task t{.id = "t1",
               .kind = core::Kind::kHTTP,
               .url = "http://x/v.mp4",
               .name = "v.mp4",
               .dir = Default()};
  t.options.rename_template = "{counter}";
  for (int i = 0; i < 2; ++i) {
    core::Task copy = t.Clone();
    ASSERT_TRUE(svc_->Names().Prepare(Bg(), copy, nullptr, /*preview=*/true));
    EXPECT_EQ(copy.name, "1.mp4");
  }
  // A template that gives no name (a hidden one) keeps the name but consumes its number.
  t.options.rename_template = ".{counter}";
  core::Task hidden = t.Clone();
  ASSERT_TRUE(svc_->Names().Prepare(Bg(), hidden, nullptr, false));
  EXPECT_EQ(hidden.name, "v.mp4");
  EXPECT_FALSE(hidden.meta.contains("nameSource"));
  t.options.rename_template = "{counter}";
  ASSERT_TRUE(svc_->Names().Prepare(Bg(), t, nullptr, false));
  EXPECT_EQ(t.name, "2.mp4");
}

TEST_F(OrganizeWithEngine, RulesTorrentsAndOtherDateFormatsAreLeftAlone) {
  Configure([](core::Settings& s) {
    s.organize.rename_template = "{name}-x";
    s.organize.by_date = "yyyy";
  });
  core::Task ruled{.id = "r", .url = "http://x/a.pdf", .name = "a.pdf", .dir = Default()};
  ruled.meta = {{"dirSource", "rule:r1"}, {"nameSource", "rule:r1"}};
  ASSERT_TRUE(svc_->Names().Prepare(Bg(), ruled, nullptr, false));
  EXPECT_EQ(ruled.dir, Default());
  EXPECT_EQ(ruled.name, "a.pdf");
  EXPECT_EQ(ruled.meta["dirSource"], "rule:r1");

  core::Task torrent{.id = "t",
                     .kind = core::Kind::kTorrent,
                     .url = "magnet:?xt=urn:btih:00",
                     .name = "movie.mkv",
                     .dir = Default()};
  ASSERT_TRUE(svc_->Names().Prepare(Bg(), torrent, nullptr, false));
  EXPECT_EQ(torrent.category, "video");
  EXPECT_EQ(torrent.dir, Default() + "/Video/2023");
  EXPECT_EQ(torrent.name, "movie.mkv");

  // The validator refuses other date formats; one that reaches the preparer still adds no level.
  auto upper = std::make_shared<core::Settings>(*engine_->Status().Settings());
  upper->organize.by_category = false;
  upper->organize.by_date = "YYYY";
  upper->organize.rename_template = "";
  auto svc = Service::New(Options{.settings = [upper] { return upper; },
                                  .store = home_.store.get(),
                                  .paths = home_.paths})
                 .value();
  core::Task plain{.id = "p", .url = "http://x/a.pdf", .name = "a.pdf", .dir = Default()};
  ASSERT_TRUE(svc->Names().Prepare(Bg(), plain, nullptr, false));
  EXPECT_EQ(plain.dir, Default());
  EXPECT_FALSE(plain.meta.contains("dirSource"));
}

TEST_F(OrganizeWithEngine, MediaAbsoluteCategoriesAndSkippedLevels) {
  Configure([&](core::Settings& s) {
    s.organize.by_domain = true;
    s.organize.by_date = "yyyy-mm";
    for (core::Category& c : s.organize.categories) {
      if (c.id == "documents") c.dir = home_.tmp.Path("docs");
    }
  });
  core::Task media{.id = "m",
                   .kind = core::Kind::kMedia,
                   .url = "https://site.example.org/watch",
                   .name = "watch",
                   .dir = Default()};
  media.options.media = core::MediaOptions{.audio_only = true};
  ASSERT_TRUE(svc_->Names().Prepare(Bg(), media, nullptr, false));
  EXPECT_EQ(media.category, "music");
  EXPECT_EQ(media.dir, Default() + "/Music/example.org/" + std::string(kMonth));

  core::Task doc = Add({.url = "http://192.0.2.10/r.pdf"});
  EXPECT_EQ(doc.dir, home_.tmp.Path("docs") + "/192.0.2.10/" + std::string(kMonth));

  // A link on the way out of the folder: that level is skipped, the others still apply.
  ASSERT_TRUE(std::filesystem::create_directories(Default() + "/Video"));
  ASSERT_EQ(::symlink("/", (Default() + "/Video/evil.example").c_str()), 0);
  core::Task skipped = Add({.url = "https://evil.example/v.mp4"});
  EXPECT_EQ(skipped.dir, Default() + "/Video/" + std::string(kMonth));
  EXPECT_EQ(home_.LogCount("organize: folder level skipped"), 1u);
}

TEST(OrganizeStoreFailure, AFailedCounterRefusesTheAdd) {
  engine::EngineHome home;
  home.StopMainQueue();
  auto e = home.NewEngine();
  ASSERT_TRUE(e->Start(Bg()));
  auto broken = store::Store::Open(Bg(), home.tmp.Path("other.db"), {.logger = core::Logger()});
  ASSERT_TRUE(broken);
  ASSERT_TRUE((*broken)->Close());
  auto svc = Service::New(Options{.settings = [&] { return e->Status().Settings(); },
                                  .store = broken->get(),
                                  .paths = home.paths})
                 .value();
  e->Hooks().AddPreparer(svc->Preparer());
  core::Settings s = *e->Status().Settings();
  s.organize.rename_template = "{counter}";
  ASSERT_TRUE(e->Status().UpdateSettings(Bg(), s));
  auto added = e->Tasks().AddTask(Bg(), {.url = "http://127.0.0.1:1/v.mp4"});
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().Message().find("organize: rename counter: ") != std::string::npos)
      << added.error().Message();
  EXPECT_EQ(e->Tasks().ListTasks({}).value().total, 0);
  ASSERT_TRUE(e->Close());
}

TEST(RegistrableDomain, Table) {
  struct Row {
    std::string url, want;
  } rows[] = {
      {"https://www.example.co.uk/v.mp4", "example.co.uk"},
      {" https://WWW.Example.COM./x ", "example.com"},
      {"http://a.b.example.com:8080/", "example.com"},
      {"http://192.0.2.10/x", "192.0.2.10"},
      {"http://[2001:db8::1]:81/x", "2001-db8--1"},
      {"https://www.bücher.de/x", "bücher.de"},
      {"https://www.xn--bcher-kva.de/x", "bücher.de"},
      {"http://co.uk/", "co.uk"},
      {"http://localhost/", "localhost"},
      {"file:///tmp/x", ""},
      {"::not a url", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(RegistrableDomain(row.url), row.want);
  }
}

}  // namespace
}  // namespace dovrik::organize
