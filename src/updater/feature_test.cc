/*
 * Runs the updater's setup through the feature registry and checks what comes out: a notification
 * on the engine's event bus, or a logged setup error that leaves another feature running. Fill
 * puts the parts of a test home into the Deps that SetupFeatures hands to the registered setup
 * functions. In the first test a served feed offers 1.3.0 to a program that calls itself 1.2.0,
 * and the test waits on its subscription for the announcement. The second gives a key that cannot
 * be used and looks at the list of active features and the log.
 */
#include "updater/feature.h"

#include <gtest/gtest.h>

#include "core/events.h"
#include "core/text.h"
#include "engine/engine_testing.h"
#include "feature/registry.h"
#include "updater/internal/updater_testing.h"

namespace dovrik::updater {
namespace {

using testing::AssetJSON;
using testing::UpdaterHome;

// Settings and engine go in as plain pointers, so home and the engine must outlive the features
// set up from deps. Version 1.2.0 makes the 1.3.0 of the feed an update.
void Fill(feature::Deps& deps, UpdaterHome& home, core::Manager* engine) {
  deps.paths = home.paths;
  deps.settings = home.settings.get();
  deps.net = home.net;
  deps.manager = engine;
  deps.version = "1.2.0";
}

TEST(UpdaterFeature, AnnouncesAnUpdateOnTheEngineBus) {
  UpdaterHome home;
  home.Serve(home.Feed("1.3.0", AssetJSON("https://h/d.tar.gz")));
  home.Change([](core::Settings& s) { s.updates.auto_check = true; });
  engine::EngineHome engine_home;
  auto e = engine_home.NewEngine();
  // Subscribed before the features start, so the announcement cannot come before there is a
  // listener.
  auto sub = e->Status().Events().Subscribe(64);
  feature::Deps deps;
  Fill(deps, home, e.get());
  feature::FeatureRegistry registry;
  registry.MustRegister(
      "updater", kFeatureOrder,
      [&](const core::Context& ctx, feature::Deps& d, feature::Hooks&,
          feature::FeatureHandle& handle) {
        return SetupFeatureWithKey(
            core::Base64Encode(home.key.public_key),
            [&](Options& o) {
              // The first check is due almost at once, which keeps the test short.
              o.first_delay = std::chrono::milliseconds(1);
              o.executable = [exe = home.Executable()]() -> core::Result<std::string> {
                return exe;
              };
            },
            ctx, d, handle);
      });
  auto active = feature::SetupFeatures(core::Context::Background(), deps, nullptr, registry.List(),
                                       core::Logger());
  ASSERT_TRUE(active) << active.error().Message();
  ASSERT_EQ(active->size(), 1u);

  std::optional<core::Notification> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Other events may come first and are passed over. A single wait lasts at most one second, so
  // the 30 second limit is looked at again even on a silent bus.
  while (!got && std::chrono::steady_clock::now() < end) {
    auto ev = sub.events->ReceiveFor(core::Context::Background(), std::chrono::seconds(1));
    if (ev && *ev && (*ev)->notification) got = (*ev)->notification;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "update-1.3.0");
  EXPECT_EQ(got->level, "info");
  EXPECT_EQ(got->title, "Dovrik update available");
  EXPECT_EQ(got->body, "Dovrik 1.3.0 is available (you have 1.2.0).");
  EXPECT_TRUE(feature::CloseFeatures(*active, core::Logger()));
  sub.cancel();
}

TEST(UpdaterFeature, ABadKeyDisablesOnlyThisFeature) {
  UpdaterHome home;
  feature::Deps deps;
  Fill(deps, home, nullptr);
  feature::FeatureRegistry registry;
  registry.MustRegister("updater", kFeatureOrder,
                        [](const core::Context& ctx, feature::Deps& d, feature::Hooks&,
                           feature::FeatureHandle& handle) {
                          return SetupFeatureWithKey("not a key", nullptr, ctx, d, handle);
                        });
  bool other_ran = false;
  registry.MustRegister(
      "other", 95,
      [&](const core::Context&, feature::Deps&, feature::Hooks&, feature::FeatureHandle&) {
        other_ran = true;
        return core::Result<void>();
      });
  // The refused setup is not returned as an error of SetupFeatures, so the log is where its cause
  // can be seen.
  auto out = std::make_shared<core::MemoryWriter>();
  core::Logger log(core::NewJSONHandler(out, {}));
  auto active =
      feature::SetupFeatures(core::Context::Background(), deps, nullptr, registry.List(), log);
  ASSERT_TRUE(active) << active.error().Message();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].name, "other");
  EXPECT_TRUE(other_ran);
  EXPECT_NE(out->Contents().find("updater: trusted public key"), std::string::npos)
      << out->Contents();
  EXPECT_TRUE(feature::CloseFeatures(*active, log));
}

}  // namespace
}  // namespace dovrik::updater
