#include "daemon/builtin_features.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/settings.h"
#include "daemon/engine_registrar.h"
#include "engine/engine_testing.h"
#include "feature/fixed_tools_testing.h"
#include "netx/factory.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/host_stats.h"

namespace dovrik::daemon {
namespace {

using feature::testing::FixedTools;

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

  engine::EngineHome home;
  auto e = home.NewEngine();
  EngineRegistrar registrar(e.get());
  core::Env env;
  env.settings = [] { return std::make_shared<const core::Settings>(); };
  env.http = netx::NewFactory({.settings = env.settings, .version = "test"});
  auto own_tools = std::make_shared<FixedTools>("/daemon/tools");
  auto tools = std::make_shared<feature::ToolSwitch>(own_tools);
  env.tools = tools;
  feature::Deps deps;
  platform::ScopedTempDir data;
  deps.paths.data = data.Path();
  deps.manager = e.get();
  deps.settings = home.settings.get();
  deps.store = home.store.get();
  deps.env = &env;
  deps.tools = tools;
  deps.http = httpdl::New({.hosts = httpdl::NewHostStats()});
  deps.net = netx::NewFactory({.settings = env.settings, .version = "test"});
  deps.version = "1.0.0";
  std::shared_ptr<core::MemoryWriter> out = std::make_shared<core::MemoryWriter>();
  core::Logger log{core::NewJSONHandler(out, {.level = core::Level::kDebug})};
  deps.logger = log;
  auto active =
      feature::SetupFeatures(core::Context::Background(), deps, &registrar, registry.List(), log);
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
  EXPECT_TRUE(e->Info().capabilities.contains("ytdlp"));
  EXPECT_TRUE(e->Info().capabilities.contains("ffmpeg"));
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
    auto d = engine::EngineTesting::DownloaderFor(*e, t);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Name(), row.downloader);
  }
  std::vector<std::pair<std::string, int>> hooks;
  for (const auto& p : engine::EngineTesting::Preparers(*e))
    hooks.emplace_back(p->Name(), p->Order());
  EXPECT_EQ(hooks, (std::vector<std::pair<std::string, int>>{{"plugins", 100},
                                                             {"metalink", 150},
                                                             {"automation.rules", 200},
                                                             {"organize", 300},
                                                             {"organize-security", 900}}));
  hooks.clear();
  for (const auto& f : engine::EngineTesting::Finalizers(*e))
    hooks.emplace_back(f->Name(), f->Order());
  EXPECT_EQ(hooks, (std::vector<std::pair<std::string, int>>{{"organize", 200},
                                                             {"organize-security", 300},
                                                             {"automation.postActions", 500},
                                                             {"plugins", 700}}));
  // Organize's previews find the rules preparer.
  ASSERT_TRUE(deps.Lookup(feature::kAutomationRules));
  EXPECT_EQ(deps.Lookup(feature::kAutomationRules)->Name(), "automation.rules");
  auto preparers = engine::EngineTesting::Preparers(*e);
  ASSERT_GE(preparers.size(), 2u);
  // The engine asks organize whether it can scan: nothing is installed under these tools.
  EXPECT_TRUE(e->Info().capabilities.contains("antivirus"));
  EXPECT_TRUE(e->Info().capabilities.contains("plugins"));
  EXPECT_TRUE(std::filesystem::is_directory(data.Path("plugins")));
  EXPECT_TRUE(feature::CloseFeatures(*active, log));
  // The engine keeps the hook; once closed it refuses instead of reaching the preparer, and the
  // media capabilities read false.
  core::Task t;
  t.kind = core::Kind::kMetalink;
  auto refused = preparers[1]->Prepare(core::Context::Background(), t, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), core::ErrFeatureNotAvailable)) << refused.error().Message();
  EXPECT_FALSE(e->Info().capabilities.at("ffmpeg"));
}

}  // namespace
}  // namespace dovrik::daemon
