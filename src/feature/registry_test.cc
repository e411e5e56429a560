#include "feature/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "core/errors.h"
#include "core/settings.h"
#include "feature/fixed_tools_testing.h"
#include "support/stub_downloader.h"

namespace dovrik::feature {
namespace {

struct LogSink {
  std::shared_ptr<core::MemoryWriter> out = std::make_shared<core::MemoryWriter>();
  core::Logger log{core::NewJSONHandler(out, {.level = core::Level::kDebug})};
  std::string Text() const { return out->Contents(); }
};

SetupFunc Succeeds(std::vector<std::string>* trace, const std::string& name) {
  return [trace, name](const core::Context&, Deps&, Hooks&, FeatureHandle& h) {
    trace->push_back("setup " + name);
    h.closer = [trace, name]() -> core::Result<void> {
      trace->push_back("close " + name);
      return {};
    };
    return core::Result<void>();
  };
}

TEST(FeatureRegistry, ListsByOrderThenNameAndRefusesBadRegistrations) {
  FeatureRegistry reg;
  std::vector<std::string> trace;
  for (auto [name, order] : std::vector<std::pair<std::string, int>>{
           {"webdav", 20}, {"torrent", 10}, {" sftp ", 10}, {"s3", 20}, {"ftp", 10}}) {
    ASSERT_TRUE(reg.Register(name, order, Succeeds(&trace, name)));
  }
  std::vector<std::string> names;
  for (const Feature& f : reg.List()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ftp", "sftp", "torrent", "s3", "webdav"}));

  struct Row {
    std::string name;
    SetupFunc setup;
    std::string err;
  } rows[] = {
      {"  ", Succeeds(&trace, "x"), "registerFeature: empty feature name"},
      {"media", nullptr, "registerFeature: feature \"media\" has no setup function"},
      {"ftp ", Succeeds(&trace, "x"), "registerFeature: feature \"ftp\" registered twice"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    auto got = reg.Register(row.name, 1, row.setup);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), row.err);
  }
  EXPECT_DEATH(reg.MustRegister("ftp", 1, Succeeds(&trace, "x")),
               "dovrik: registerFeature: feature \"ftp\" registered twice");
}

// A throwing setup and a failing one disable only themselves; the failing one's closer runs once
// then and never at shutdown, where the others close in reverse order whatever one of them does.
TEST(SetupFeatures, FailuresDisableOnlyTheirFeature) {
  LogSink sink;
  std::vector<std::string> trace;
  Deps deps;
  std::vector<Feature> features = {
      {.name = "a", .order = 1, .setup = Succeeds(&trace, "a")},
      {.name = "boom",
       .order = 2,
       .setup = [](const core::Context&, Deps&, Hooks&, FeatureHandle&) -> core::Result<void> {
         throw std::runtime_error("kaput");
       }},
      {.name = "half",
       .order = 3,
       .setup = [&](const core::Context&, Deps&, Hooks&, FeatureHandle& h) -> core::Result<void> {
         h.closer = [&]() -> core::Result<void> {
           trace.push_back("close half");
           return {};
         };
         return core::Fail(core::Error::New("port taken"));
       }},
      {.name = "panicky",
       .order = 4,
       .setup =
           [&](const core::Context&, Deps&, Hooks&, FeatureHandle& h) {
             h.closer = []() -> core::Result<void> { throw std::logic_error("closer broke"); };
             return core::Result<void>();
           }},
      {.name = "z", .order = 5, .setup = Succeeds(&trace, "z")},
  };
  auto active = SetupFeatures(core::Context::Background(), deps, nullptr, features, sink.log);
  ASSERT_TRUE(active) << active.error().Message();
  std::vector<std::string> names;
  for (const auto& f : *active) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "panicky", "z"}));
  EXPECT_EQ(trace, (std::vector<std::string>{"setup a", "close half", "setup z"}));
  const std::string log = sink.Text();
  EXPECT_NE(
      log.find(
          R"("msg":"feature disabled: setup failed","feature":"boom","error":"setup panicked: kaput\n)"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("feature":"half","error":"port taken")"), std::string::npos) << log;

  trace.clear();
  auto closed = CloseFeatures(*active, sink.log);
  EXPECT_EQ(trace, (std::vector<std::string>{"close z", "close a"}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "feature panicky: close panicked: closer broke");
  EXPECT_NE(sink.Text().find(R"("msg":"feature close failed","feature":"panicky")"),
            std::string::npos);
  // Closed features are not closed again.
  trace.clear();
  EXPECT_TRUE(CloseFeatures(*active, sink.log));
  EXPECT_TRUE(trace.empty());
}

// What a feature provides is in Deps before the first setup, so that the features set up earlier
// take it too; it stays there when the feature's own setup then fails.
TEST(SetupFeatures, EveryProvideRunsBeforeTheFirstSetup) {
  LogSink sink;
  FeatureRegistry reg;
  std::vector<std::string> seen;
  ASSERT_TRUE(
      reg.Register("early", 1, [&](const core::Context&, Deps& deps, Hooks&, FeatureHandle&) {
        seen.push_back(deps.power ? "early with power" : "early without power");
        return core::Result<void>();
      }));
  ASSERT_TRUE(reg.Register({.name = " late ",
                            .order = 2,
                            .setup = [](const core::Context&, Deps&, Hooks&,
                                        FeatureHandle&) -> core::Result<void> {
                              return core::Fail(core::Error::New("no session"));
                            },
                            .provide =
                                [](Deps& deps) {
                                  deps.power = [](const std::string& action) -> core::Result<void> {
                                    return core::Fail(core::Errorf("asked for {}", action));
                                  };
                                }}));
  Deps deps;
  auto active = SetupFeatures(core::Context::Background(), deps, nullptr, reg.List(), sink.log);
  ASSERT_TRUE(active) << active.error().Message();
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].name, "early");
  EXPECT_EQ(seen, (std::vector<std::string>{"early with power"}));
  ASSERT_TRUE(deps.power);
  EXPECT_EQ(deps.power("sleep").error().Message(), "asked for sleep");
  EXPECT_NE(sink.Text().find(R"("feature":"late","error":"no session")"), std::string::npos)
      << sink.Text();
  EXPECT_TRUE(CloseFeatures(*active, sink.log));
}

TEST(SetupFeatures, ARequiredFailureClosesTheEarlierOnesAndFailsTheStart) {
  LogSink sink;
  std::vector<std::string> trace;
  Deps deps;
  std::vector<Feature> features = {
      {.name = "a", .order = 1, .setup = Succeeds(&trace, "a")},
      {.name = "b", .order = 2, .setup = Succeeds(&trace, "b")},
      {.name = "core",
       .order = 3,
       .setup = [](const core::Context&, Deps&, Hooks&, FeatureHandle&) -> core::Result<void> {
         return core::Fail(core::Wrap(core::ErrConflict, "bind"));
       },
       .required = true},
      {.name = "never", .order = 4, .setup = Succeeds(&trace, "never")},
  };
  auto active = SetupFeatures(core::Context::Background(), deps, nullptr, features, sink.log);
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().Message(), "feature core: bind: conflict");
  EXPECT_TRUE(core::Is(active.error(), core::ErrConflict));
  EXPECT_EQ(trace, (std::vector<std::string>{"setup a", "setup b", "close b", "close a"}));
}

class StubDownloader : public testsupport::StubDownloader, public core::FileSelector {
 public:
  core::Result<void> SetTaskFiles(const core::Context&, const core::Task&,
                                  const std::vector<core::FileSelection>&) override {
    ++selections;
    return {};
  }
  core::Result<std::vector<core::TaskFile>> TaskFiles(const core::Context&,
                                                      const core::Task&) override {
    return std::vector<core::TaskFile>{};
  }
  int selections = 0;
};

class StubPreparer : public core::Preparer {
 public:
  std::string Name() const override { return "stub-prep"; }
  int Order() const override { return 150; }
  core::Result<void> Prepare(const core::Context&, core::Task& task,
                             const core::AddRequest*) override {
    task.category = "prepared";
    return {};
  }
};

// Hooks of a closed feature stay callable and answer ErrFeatureNotAvailable without reaching the
// feature; a downloader's optional interfaces survive the guard.
TEST(Hooks, AClosedFeaturesHooksAnswerFeatureNotAvailable) {
  LogSink sink;
  Deps deps;
  std::shared_ptr<core::Downloader> guarded_dl;
  std::shared_ptr<core::Preparer> guarded_prep;
  TrashFunc guarded_trash;
  auto stub = std::make_shared<StubDownloader>();
  std::vector<Feature> features = {
      {.name = "torrent",
       .order = 1,
       .setup =
           [&](const core::Context&, Deps&, Hooks& hooks, FeatureHandle&) {
             guarded_dl = hooks.Guard(std::shared_ptr<core::Downloader>(stub));
             guarded_prep =
                 hooks.Guard(std::shared_ptr<core::Preparer>(std::make_shared<StubPreparer>()));
             guarded_trash =
                 hooks.Guard(TrashFunc([](const core::Context&, const std::vector<std::string>&,
                                          const core::Task&) -> core::Result<void> { return {}; }));
             return core::Result<void>();
           }},
  };
  auto active = SetupFeatures(core::Context::Background(), deps, nullptr, features, sink.log);
  ASSERT_TRUE(active);
  core::Task task;
  auto ctx = core::Context::Background();
  EXPECT_EQ(guarded_dl->Name(), "stub");
  EXPECT_EQ(guarded_prep->Name(), "stub-prep");
  EXPECT_EQ(guarded_prep->Order(), 150);
  EXPECT_TRUE(guarded_dl->CanHandle(task));
  auto* selector = dynamic_cast<core::FileSelector*>(guarded_dl.get());
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(dynamic_cast<core::OutputLister*>(guarded_dl.get()), nullptr);
  EXPECT_TRUE(selector->SetTaskFiles(ctx, task, {}));
  EXPECT_TRUE(guarded_prep->Prepare(ctx, task, nullptr));
  EXPECT_EQ(task.category, "prepared");

  ASSERT_TRUE(CloseFeatures(*active, sink.log));
  EXPECT_FALSE(guarded_dl->CanHandle(task));
  auto run = guarded_dl->Run(ctx, core::Job{});
  ASSERT_FALSE(run);
  EXPECT_TRUE(core::Is(run.error(), core::ErrFeatureNotAvailable));
  EXPECT_EQ(run.error().Message(), "feature torrent is closed");
  EXPECT_FALSE(selector->SetTaskFiles(ctx, task, {}));
  EXPECT_EQ(stub->selections, 1);
  auto prep = guarded_prep->Prepare(ctx, task, nullptr);
  ASSERT_FALSE(prep);
  EXPECT_TRUE(core::Is(prep.error(), core::ErrFeatureNotAvailable));
  EXPECT_FALSE(guarded_trash(ctx, {}, task));
}

// Records what reaches the engine.
class RecordingRegistrar final : public Registrar {
 public:
  void RegisterDownloader(std::shared_ptr<core::Downloader> d) override {
    downloaders.push_back(d);
  }
  void AddPreparer(std::shared_ptr<core::Preparer>) override {}
  void AddFinalizer(std::shared_ptr<core::Finalizer>) override {}
  void SetNamer(std::shared_ptr<core::Namer> n) override { namer = n; }
  void SetTrashHandler(TrashFunc) override {}
  void SetSchemeAllower(std::function<bool(std::string_view)> allow) override { allower = allow; }
  void SetCapability(std::string_view name, bool value) override {
    fixed[std::string(name)] = value;
  }
  void SetCapabilityFunc(std::string_view name, std::function<bool()> fn) override {
    asked[std::string(name)] = fn;
  }

  std::vector<std::shared_ptr<core::Downloader>> downloaders;
  std::shared_ptr<core::Namer> namer;
  std::function<bool(std::string_view)> allower;
  std::map<std::string, bool> fixed;
  std::map<std::string, std::function<bool()>> asked;
};

class StubNamer final : public core::Namer {
 public:
  core::NameChoice Choose(const core::Context&, core::Task&, const std::string&,
                          const std::shared_ptr<core::Reporter>&) override {
    return {.name = "chosen.pdf", .reason = core::NameReason::kFixed};
  }
};

// What a feature hands the engine through its Hooks is guarded too: once closed, its capability
// reads false, its scheme allower allows nothing and its namer keeps the downloader's name.
TEST(Hooks, RegistrationsReachTheEngineGuarded) {
  LogSink sink;
  Deps deps;
  RecordingRegistrar engine;
  std::vector<Feature> features = {
      {.name = "plugin",
       .order = 1,
       .setup =
           [](const core::Context&, Deps&, Hooks& hooks, FeatureHandle&) {
             hooks.RegisterDownloader(std::make_shared<StubDownloader>());
             hooks.SetCapability("plugins", true);
             hooks.SetCapabilityFunc("ytdlp", [] { return true; });
             hooks.SetSchemeAllower([](std::string_view scheme) { return scheme == "ipfs"; });
             hooks.SetNamer(std::make_shared<StubNamer>());
             return core::Result<void>();
           }},
  };
  auto active = SetupFeatures(core::Context::Background(), deps, &engine, features, sink.log);
  ASSERT_TRUE(active);
  ASSERT_EQ(engine.downloaders.size(), 1u);
  EXPECT_EQ(engine.downloaders[0]->Name(), "stub");
  EXPECT_EQ(engine.fixed, (std::map<std::string, bool>{{"plugins", true}}));
  ASSERT_TRUE(engine.asked.contains("ytdlp"));
  EXPECT_TRUE(engine.asked["ytdlp"]());
  EXPECT_TRUE(engine.allower("ipfs"));
  EXPECT_FALSE(engine.allower("gopher"));
  core::Task task;
  const auto ctx = core::Context::Background();
  ASSERT_NE(engine.namer, nullptr);
  EXPECT_EQ(engine.namer->Choose(ctx, task, "/tmp/x", nullptr).name, "chosen.pdf");

  ASSERT_TRUE(CloseFeatures(*active, sink.log));
  EXPECT_EQ(engine.namer->Choose(ctx, task, "/tmp/x", nullptr).name, "");
  EXPECT_FALSE(engine.asked["ytdlp"]());
  EXPECT_FALSE(engine.allower("ipfs"));
  EXPECT_FALSE(engine.downloaders[0]->CanHandle(core::Task{}));
}

TEST(LookupService, GivesTheProvidedServiceOrLogsItsAbsence) {
  LogSink sink;
  Deps deps;
  deps.Provide(
      kMediaConvert, core::MediaConvertFunc([](const core::Context&, const std::string& path,
                                               const std::map<std::string, std::string>&) {
        return core::Result<std::vector<std::string>>(std::vector<std::string>{path + ".mp3"});
      }));
  auto convert = LookupService(deps, kMediaConvert, sink.log, "unused");
  ASSERT_TRUE(convert);
  EXPECT_EQ(convert(core::Context::Background(), "a", {}).value(),
            std::vector<std::string>{"a.mp3"});
  EXPECT_FALSE(LookupService(deps, kAutomationRules, sink.log,
                             "organize previews do not include the automation rules"));
  const std::string log = sink.Text();
  EXPECT_EQ(log.find("unused"), std::string::npos) << log;
  EXPECT_NE(
      log.find(
          R"("level":"INFO","msg":"service not available: organize previews do not include the automation rules","service":"automation.rules")"),
      std::string::npos)
      << log;
}

using feature::testing::FixedTools;

// Everyone holding the Env's locator sees the one a feature installed.
TEST(ToolSwitch, AReplacementServesEveryHolder) {
  auto tools = std::make_shared<ToolSwitch>(std::make_shared<FixedTools>("/usr/bin"));
  core::Env env{.tools = tools};
  EXPECT_EQ(*env.tools->Path("ffmpeg"), "/usr/bin/ffmpeg");
  tools->Replace(std::make_shared<FixedTools>("/data/tools"));
  tools->Replace(nullptr);
  EXPECT_EQ(*env.tools->Path("ffmpeg"), "/data/tools/ffmpeg");
}

}  // namespace
}  // namespace dovrik::feature
