// Rules and post actions on the real engine over a real store, downloading from nginx: a rule's
// folder, name and post actions, an excluded add, a move across volumes and the real media
// conversion with Debian's ffmpeg.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "automation/internal/service.h"
#include "core/errors.h"
#include "engine/engine_testing.h"
#include "media/service.h"
#include "netx/factory.h"
#include "organize/feature.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/real_servers.h"
#include "support/wait.h"

namespace dovrik::automation {
namespace {

namespace fs = std::filesystem;

// Builds an enabled rule with an empty name. The helper is called like the type it returns, so the
// tests write core::Rule for the type and plain Rule for the call. A display name is set
// afterwards, as for exe below.
core::Rule Rule(std::string id, core::RuleMatch match, core::RuleActions actions) {
  return core::Rule{.id = std::move(id),
                    .name = "",
                    .enabled = true,
                    .match = std::move(match),
                    .actions = std::move(actions)};
}

// Reads up to 64 MiB. A failed read gives a short fixed text, so a check of content or size fails
// like any other mismatch.
std::string Read(const std::string& path) {
  return platform::ReadFileLimited(path, 64 << 20).value_or("<unreadable>");
}

// The daemon's namer is organize's, which gives a rule's name again through the rules; this one
// stands for it without organize's own name fixing.
class RuleNamer final : public core::Namer {
 public:
  explicit RuleNamer(core::RuleNameFunc names) : names_(std::move(names)) {}
  // Passes the task's current name to names_ and takes whatever comes back. The reason is kRule in
  // every case, also when the name stays as it was.
  core::NameChoice Choose(const core::Context&, core::Task& task, const std::string&,
                          const std::shared_ptr<core::Reporter>& report) override {
    return {.name = names_(task, task.name, report.get()), .reason = core::NameReason::kRule};
  }

 private:
  core::RuleNameFunc names_;
};

class AutomationOnEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(shm_.Path().empty());
    ASSERT_TRUE(home_.settings->Update([](core::Settings& s) -> core::Result<void> {
      s.network.proxy.mode = "none";
      s.downloads.auto_start = true;
      return {};
    }));
    // Copies the settings anew on each call, so rules set after SetUp are seen by the next caller.
    // The captured raw pointer comes from home_, which has to outlive what is built from env_.
    auto settings = [m = home_.settings.get()] {
      return std::make_shared<const core::Settings>(m->Get());
    };
    env_ = core::Env{.data_dir = home_.paths.data, .version = "test"};
    env_.settings = settings;
    env_.http = netx::NewFactory(
        {.settings = settings, .version = "test", .load_system_proxy = netx::NoSystemProxy});
    auto nginx = testsupport::Nginx::Start({.root = root_.Path()});
    ASSERT_TRUE(nginx) << nginx.error().Message();
    nginx_ = std::move(*nginx);
  }
  // The service closes first, since its options hold raw pointers to the engine, and media closes
  // last, since the service converts through it. The pointers are tested because a failed setup or
  // a skipped test never reaches Start.
  void TearDown() override {
    if (svc_) (void)svc_->Close();
    if (e_) (void)e_->Close();
    if (media_) (void)media_->Close();
  }
  void SetRules(std::vector<core::Rule> rules) {
    ASSERT_TRUE(home_.settings->Update([&](core::Settings& s) -> core::Result<void> {
      s.organize.rules = core::List<core::Rule>(rules);
      return {};
    }));
  }
  // The engine with the automation hooks and a namer that gives the rules' names again; convert
  // through the real media service when asked.
  void Start(bool with_media = false) {
    // The engine is built first because the service options point into it, but started last, so
    // that the preparer, finalizer and namer are in place before it runs.
    e_ = home_.NewEngine({.env = env_});
    Options o{.manager = e_.get(),
              .holds = &e_->Holds(),
              .settings = home_.settings.get(),
              .paths = home_.paths,
              .logger = home_.logger,
              .template_name = organize::TemplateName};
    if (with_media) {
      // Tools are looked up in /usr/bin alone, where the conversion test also checks for ffmpeg.
      auto media = media::Service::New(media::Options{
          .env = env_,
          .data_dir = home_.paths.data + "/media",
          .look_path = [](std::string_view name) { return platform::LookPath(name, "/usr/bin"); }});
      ASSERT_TRUE(media) << media.error().Message();
      media_ = *media;
      o.convert = media_->ConvertService();
    }
    svc_ = Service::New(std::move(o)).value();
    e_->Hooks().AddPreparer(svc_->RulesPreparer());
    e_->Hooks().AddFinalizer(svc_->PostActionsFinalizer());
    e_->Hooks().SetNamer(std::make_shared<RuleNamer>(svc_->RuleNames()));
    ASSERT_TRUE(svc_->Start(engine::Bg()));
    ASSERT_TRUE(e_->Start(engine::Bg()));
  }
  // Polls the task for up to 60 seconds and stops at either final state, so a failed download
  // reports its own error instead of running into the timeout. EXPECT does not leave the function,
  // so the last task read is returned either way.
  core::Task Finished(const core::TaskID& id) {
    core::Task t;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          auto got = e_->Tasks().GetTask(id);
          if (got) t = *got;
          return got &&
                 (got->status == core::Status::kCompleted || got->status == core::Status::kFailed);
        },
        std::chrono::seconds(60)))
        << home_.writer->Contents();
    EXPECT_EQ(t.status, core::Status::kCompleted) << (t.error ? t.error->message : "");
    return t;
  }

  // Members are destroyed in reverse order, so the service goes before the engine it points to,
  // and both go before env_ and home_.
  engine::EngineHome home_;
  platform::ScopedTempDir root_{"dovrik-automation-www"};
  // On Linux /dev/shm is a memory file system, so a move from a home elsewhere cannot be a plain
  // rename and has to copy the bytes.
  platform::ScopedTempDir shm_{"dovrik-automation-shm", "/dev/shm"};
  std::unique_ptr<testsupport::Nginx> nginx_;
  core::Env env_;
  std::unique_ptr<engine::Engine> e_;
  std::unique_ptr<Service> svc_;
  std::shared_ptr<media::Service> media_;
};

TEST_F(AutomationOnEngine, RulesChooseFolderNameAndMovesAndRefuseExcludedAdds) {
  root_.Write("pack.zip", std::string(200'000, 'p'));
  root_.Write("docs/readme.txt", "read me");
  root_.Write("setup.exe", "MZ");
  const std::string zips = home_.tmp.Path("zips");
  core::Rule exe = Rule("exe", {.extensions = {"exe"}}, {.exclude = true});
  exe.name = "No programs";
  SetRules({Rule("zips", {.extensions = {"zip"}},
                 {.dir = zips,
                  .post_actions = {{.type = "move", .params = {{"dir", shm_.Path("moved")}}}},
                  .tags = {"archive"}}),
            exe,
            Rule("docs", {.domains = {"127.0.0.1"}, .url_regex = R"(/docs/\w+\.txt$)"},
                 {.dir = "texts", .rename_template = "{name}-{domain}"})});
  Start();

  auto zip = e_->Tasks().AddTask(engine::Bg(), core::AddRequest{.url = nginx_->Url("/pack.zip")});
  ASSERT_TRUE(zip) << zip.error().Message();
  EXPECT_EQ(zip->dir, zips);
  EXPECT_EQ(zip->meta.at("dirSource"), "rule:zips");
  EXPECT_EQ(zip->meta.at("automation.rules"), "zips");
  EXPECT_EQ(zip->tags, std::vector<std::string>{"archive"});
  // The move has to be over before the task counts as completed, since path and dir are checked
  // right after the wait.
  core::Task done = Finished(zip->id);
  EXPECT_EQ(done.path, shm_.Path("moved/pack.zip"));
  EXPECT_EQ(done.dir, shm_.Path("moved"));
  EXPECT_EQ(done.name, "pack.zip");
  EXPECT_EQ(Read(done.path).size(), 200'000u);
  EXPECT_FALSE(fs::exists(zips + "/pack.zip"));
  EXPECT_TRUE(done.warnings.empty());

  auto txt =
      e_->Tasks().AddTask(engine::Bg(), core::AddRequest{.url = nginx_->Url("/docs/readme.txt")});
  ASSERT_TRUE(txt) << txt.error().Message();
  EXPECT_EQ(txt->name, "readme-127.0.0.1.txt");
  EXPECT_EQ(txt->meta.at("nameSource"), "rule:docs");
  core::Task text = Finished(txt->id);
  EXPECT_EQ(text.path, home_.settings->Get().downloads.default_dir + "/texts/readme-127.0.0.1.txt");
  EXPECT_EQ(Read(text.path), "read me");

  auto refused =
      e_->Tasks().AddTask(engine::Bg(), core::AddRequest{.url = nginx_->Url("/setup.exe")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), core::ErrForbidden));
  EXPECT_EQ(refused.error().Message(), "forbidden: excluded by rule No programs");
  // The refused add leaves no task behind, so just the zip and the text file are listed.
  auto page = e_->Tasks().ListTasks({});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->tasks.size(), 2u);
}

TEST_F(AutomationOnEngine, ConvertsWithTheRealFFmpeg) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const std::string clip = root_.Path("clip.mp4");
  // Makes one second of a 64x48 test picture with a sine tone, so the conversion has both a video
  // and an audio stream to handle.
  ASSERT_EQ(
      std::system(("/usr/bin/ffmpeg -hide_banner -loglevel error -f lavfi -i "
                   "testsrc=d=1:s=64x48 -f lavfi -i sine=d=1 -shortest -c:v mpeg4 -c:a aac '" +
                   clip + "'")
                      .c_str()),
      0);
  SetRules({Rule("mp4", {.extensions = {"mp4"}},
                 {.post_actions = {{.type = "convert", .params = {{"format", "mkv"}}}}})});
  Start(/*with_media=*/true);
  auto add = e_->Tasks().AddTask(engine::Bg(), core::AddRequest{.url = nginx_->Url("/clip.mp4")});
  ASSERT_TRUE(add) << add.error().Message();
  core::Task t = Finished(add->id);
  const std::string mkv = t.dir + "/clip.mkv";
  EXPECT_EQ(t.meta["convertedTo"], mkv) << home_.writer->Contents();
  EXPECT_GT(fs::file_size(mkv), 0u);
  // The converted file is an addition: the task's path still names the mp4, and the mkv joins its
  // list of files.
  EXPECT_EQ(t.path, t.dir + "/clip.mp4");
  EXPECT_NE(std::find(t.files.begin(), t.files.end(), mkv), t.files.end());
}

}  // namespace
}  // namespace dovrik::automation
