#include "daemon/builtin_features.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/errors.h"
#include "core/settings.h"
#include "daemon/engine_registrar.h"
#include "engine/engine_testing.h"
#include "feature/fixed_tools_testing.h"
#include "netx/factory.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/host_stats.h"
#include "protocol/torrent/torrent_testing.h"

namespace dovrik::daemon {
namespace {

using feature::testing::FixedTools;

// Every built-in feature set up over one engine, as the daemon does before it starts the engine.
struct Mounted {
  explicit Mounted(const feature::FeatureRegistry& registry)
      : e(home.NewEngine()),
        registrar(&e->Hooks()),
        own_tools(std::make_shared<FixedTools>("/daemon/tools")),
        tools(std::make_shared<feature::ToolSwitch>(own_tools)),
        out(std::make_shared<core::MemoryWriter>()),
        log{core::NewJSONHandler(out, {.level = core::Level::kDebug})} {
    env.settings = [] { return std::make_shared<const core::Settings>(); };
    env.http = netx::NewFactory({.settings = env.settings, .version = "test"});
    env.tools = tools;
    deps.paths.data = data.Path();
    deps.manager = e.get();
    deps.holds = &e->Holds();
    deps.capabilities = &e->Hooks();
    deps.outputs = &e->Contents();
    deps.settings = home.settings.get();
    deps.store = home.store.get();
    deps.env = &env;
    deps.tools = tools;
    deps.http = httpdl::New({.hosts = httpdl::NewHostStats()});
    deps.net = netx::NewFactory({.settings = env.settings, .version = "test"});
    deps.version = "1.0.0";
    deps.logger = log;
    active =
        feature::SetupFeatures(core::Context::Background(), deps, &registrar, registry.List(), log);
  }

  engine::EngineHome home;
  std::unique_ptr<engine::Engine> e;
  EngineRegistrar registrar;
  core::Env env;
  std::shared_ptr<FixedTools> own_tools;
  std::shared_ptr<feature::ToolSwitch> tools;
  feature::Deps deps;
  platform::ScopedTempDir data;
  std::shared_ptr<core::MemoryWriter> out;
  core::Logger log;
  core::Result<std::vector<feature::ActiveFeature>> active;
};

TEST(BuiltinFeatures, SetUpTheirHooksInTheEngineAndCloseThem) {
  feature::FeatureRegistry registry;
  RegisterBuiltinFeatures(registry);
  std::vector<std::pair<std::string, int>> listed;
  for (const feature::Feature& f : registry.List()) listed.emplace_back(f.name, f.order);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{{"ftp", 10},
                                                              {"sftp", 10},
                                                              {"torrent", 10},
                                                              {"importer", 12},
                                                              {"media", 14},
                                                              {"plugin", 16},
                                                              {"s3", 20},
                                                              {"webdav", 20},
                                                              {"metalink", 25},
                                                              {"automation", 28},
                                                              {"organize", 30},
                                                              {"assistant", 40},
                                                              {"osint", 70},
                                                              {"updater", 90}}));

  Mounted m(registry);
  auto& [home, e, registrar, env, own_tools, tools, deps, data, out, log, active] = m;
  ASSERT_TRUE(active) << active.error().Message();
  ASSERT_EQ(active->size(), 14u) << out->Contents();
  EXPECT_TRUE(std::filesystem::is_directory(data.Path("torrents")));
  // The media feature's locator answers every lookup, falling back to the daemon's own.
  EXPECT_EQ(env.tools->Path("clamscan").value_or(""), "/daemon/tools/clamscan");
  EXPECT_NE(tools->Current(), own_tools);
  EXPECT_TRUE(deps.Lookup(feature::kMediaConvert));
  // Automation found the link parser the importer set up before it.
  EXPECT_TRUE(deps.Lookup(feature::kImporterParse));
  EXPECT_EQ(out->Contents().find("watched folders only import .torrent files"), std::string::npos);
  // The desktop's registration provides its actions, for automation set up before it too.
  EXPECT_TRUE(deps.open_path);
  EXPECT_TRUE(deps.reveal_path);
  EXPECT_TRUE(deps.power);
  EXPECT_TRUE(e->Status().Info().capabilities.contains("ytdlp"));
  EXPECT_TRUE(e->Status().Info().capabilities.contains("ffmpeg"));
  struct Row {
    core::Kind kind;
    std::string url;
    std::string downloader;
  } rows[] = {
      {core::Kind::kFTP, "ftp://127.0.0.1/f", "ftp"},
      {core::Kind::kSFTP, "sftp://127.0.0.1/f", "sftp"},
      {core::Kind::kTorrent, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567",
       "torrent"},
      {core::Kind::kMedia, "http://127.0.0.1/v.m3u8", "media"},
      {core::Kind::kS3, "s3://bucket/key", "s3"},
      {core::Kind::kWebDAV, "davs://127.0.0.1/f", "webdav"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    core::Task t;
    t.kind = row.kind;
    t.url = row.url;
    auto d = e->Hooks().DownloaderFor(t);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Name(), row.downloader);
  }
  std::vector<std::pair<std::string, int>> hooks;
  for (const auto& p : e->Hooks().Preparers())
    hooks.emplace_back(p->Name(), p->Order());
  EXPECT_EQ(hooks, (std::vector<std::pair<std::string, int>>{{"plugins", 100},
                                                             {"torrent", 150},
                                                             {"metalink", 150},
                                                             {"automation.rules", 200},
                                                             {"organize", 300},
                                                             {"organize-security", 900}}));
  hooks.clear();
  for (const auto& f : e->Hooks().Finalizers())
    hooks.emplace_back(f->Name(), f->Order());
  EXPECT_EQ(hooks, (std::vector<std::pair<std::string, int>>{{"organize", 200},
                                                             {"organize-security", 300},
                                                             {"automation.postActions", 500},
                                                             {"plugins", 700}}));
  // Organize's previews find the rules preparer.
  ASSERT_TRUE(deps.Lookup(feature::kAutomationRules));
  EXPECT_EQ(deps.Lookup(feature::kAutomationRules)->Name(), "automation.rules");
  auto preparers = e->Hooks().Preparers();
  ASSERT_GE(preparers.size(), 2u);
  // The engine asks organize whether it can scan: nothing is installed under these tools.
  EXPECT_TRUE(e->Status().Info().capabilities.contains("antivirus"));
  EXPECT_TRUE(e->Status().Info().capabilities.contains("plugins"));
  EXPECT_TRUE(std::filesystem::is_directory(data.Path("plugins")));
  EXPECT_TRUE(feature::CloseFeatures(*active, log));
  // The engine keeps the hook; once closed it refuses instead of reaching the preparer, and the
  // media capabilities read false.
  core::Task t;
  t.kind = core::Kind::kMetalink;
  auto refused = preparers[1]->Prepare(core::Context::Background(), t, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), core::ErrFeatureNotAvailable)) << refused.error().Message();
  EXPECT_FALSE(e->Status().Info().capabilities.at("ffmpeg"));
}

// A download added beside a file of the user's with the very name it would write, and removed with
// its files before it ever ran, leaves that file alone whichever downloader it has.
TEST(BuiltinFeatures, RemovingANeverRunTaskWithItsFilesKeepsTheUsersFile) {
  feature::FeatureRegistry registry;
  RegisterBuiltinFeatures(registry);
  Mounted m(registry);
  ASSERT_TRUE(m.active) << m.active.error().Message();
  m.home.StopMainQueue();
  ASSERT_TRUE(m.e->Start(core::Context::Background()));
  struct Row {
    const char* name;
    core::Kind kind;
    std::string url;
    bool torrent_file = false;
  } rows[] = {
      {"http", core::Kind::kHTTP, "http://127.0.0.1:9/victim.bin"},
      {"ftp", core::Kind::kFTP, "ftp://127.0.0.1:9/victim.bin"},
      {"sftp", core::Kind::kSFTP, "sftp://127.0.0.1:9/victim.bin"},
      {"torrent", core::Kind::kTorrent, "", true},
      {"media", core::Kind::kMedia, "http://127.0.0.1:9/victim.m3u8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string dir = m.data.Path(std::string("dl-") + row.name);
    std::filesystem::create_directories(dir);
    std::string victim = dir + "/victim.bin";
    { std::ofstream(victim) << "theirs"; }
    core::AddRequest req;
    req.url = row.url;
    req.kind = row.kind;
    req.name = "victim.bin";
    req.dir = dir;
    req.start = false;
    if (row.torrent_file) {
      std::string bytes = torrent::testing::MakeTorrent({.files = {{"victim.bin", 40}}});
      req.torrent_file.assign(bytes.begin(), bytes.end());
    }
    auto t = m.e->Tasks().AddTask(core::Context::Background(), req);
    ASSERT_TRUE(t) << t.error().Message();
    ASSERT_TRUE(m.e->Tasks().RemoveTask(t->id, {.delete_files = true}));
    std::ifstream in(victim);
    std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left, "theirs");
    EXPECT_FALSE(std::filesystem::exists(dir + "/.dovrik"));
  }
  (void)m.e->Close();
  EXPECT_TRUE(feature::CloseFeatures(*m.active, m.log));
}

}  // namespace
}  // namespace dovrik::daemon
