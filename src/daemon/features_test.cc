/*
 * Checks the feature registry, the setup and close sequence, the guards around hooks, the named
 * services and the tool switch, and finally the built-in features against a real engine. Most
 * tests build a list of small Feature values whose setups and closers write to a shared trace, run
 * it through SetupFeatures and CloseFeatures, and compare the trace with the expected order. Log
 * output goes to memory, where the tests search it for exact JSON fragments. The last test instead
 * uses the setups that RegisterBuiltinFeatures registers, with a temporary data folder.
 */
#include "daemon/features.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "core/errors.h"
#include "daemon/feature_setups.h"
#include "core/settings.h"
#include "engine/engine_testing.h"
#include "netx/factory.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::daemon {
namespace {

struct LogSink {
  // Shared with the handler below, so Text() sees what the tested code logs. It must stay declared
  // before log, whose initializer reads it.
  std::shared_ptr<core::MemoryWriter> out = std::make_shared<core::MemoryWriter>();
  core::Logger log{core::NewJSONHandler(out, {.level = core::Level::kDebug})};
  std::string Text() const { return out->Contents(); }
};

// A setup that leaves "setup <name>" in the trace and a closer that leaves "close <name>". The
// trace is held by raw pointer and must outlive the features.
SetupFunc Succeeds(std::vector<std::string>* trace, const std::string& name) {
  return [trace, name](const core::Context&, Deps&, Hooks&, FeatureHandle& h) {
    trace->push_back("setup " + name);
    h.closer = [trace, name]() -> core::Result<void> {
      trace->push_back("close " + name);
      return {};
    };
    return core::Error();
  };
}

TEST(FeatureRegistry, ListsByOrderThenNameAndRefusesBadRegistrations) {
  FeatureRegistry reg;
  std::vector<std::string> trace;
  // Given out of order, with equal orders and one padded name, so that sorting by order, sorting
  // by name and trimming all show in the result.
  for (auto [name, order] : std::vector<std::pair<std::string, int>>{
           {"webdav", 20}, {"torrent", 10}, {" sftp ", 10}, {"s3", 20}, {"ftp", 10}}) {
    ASSERT_TRUE(reg.Register(name, order, Succeeds(&trace, name)));
  }
  std::vector<std::string> names;
  for (const Feature& f : reg.List()) names.push_back(f.name);
  // The three at order 10 come first by name, then the two at 20.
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
  // The rows cover a name that is blank after trimming, a null setup, and a name that turns into a
  // duplicate once its trailing space is gone.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    auto got = reg.Register(row.name, 1, row.setup);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), row.err);
  }
  // The statement runs in a child process, because a refused MustRegister ends the program; the
  // text is matched against the child's stderr.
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
      {.name = "boom", .order = 2,
       .setup = [](const core::Context&, Deps&, Hooks&, FeatureHandle&) -> core::Error {
         // Throws before any closer is stored, so there is nothing to run for this feature.
         throw std::runtime_error("kaput");
       }},
      {.name = "half", .order = 3,
       .setup = [&](const core::Context&, Deps&, Hooks&, FeatureHandle& h) {
         // The closer is stored before the failure is returned, which is what lets RunSetup call
         // it.
         h.closer = [&]() -> core::Result<void> {
           trace.push_back("close half");
           return {};
         };
         return core::Error::New("port taken");
       }},
      {.name = "panicky", .order = 4,
       .setup = [&](const core::Context&, Deps&, Hooks&, FeatureHandle& h) {
         // This setup succeeds and its closer throws, so the trouble shows up at CloseFeatures and
         // not here.
         h.closer = []() -> core::Result<void> { throw std::logic_error("closer broke"); };
         return core::Error();
       }},
      {.name = "z", .order = 5, .setup = Succeeds(&trace, "z")},
  };
  auto active = SetupFeatures(core::Context::Background(), deps, features, sink.log);
  ASSERT_TRUE(active) << active.error().Message();
  std::vector<std::string> names;
  for (const auto& f : *active) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "panicky", "z"}));
  // "close half" stands between the two setups: a failed feature is closed on the spot, before the
  // next one is set up. The features boom and panicky write nothing to the trace.
  EXPECT_EQ(trace, (std::vector<std::string>{"setup a", "close half", "setup z"}));
  const std::string log = sink.Text();
  // In this raw string \n is the two characters JSON writes for a line break. The match stops
  // there because the stack that follows varies from run to run.
  EXPECT_NE(log.find(R"("msg":"feature disabled: setup failed","feature":"boom","error":"setup panicked: kaput\n)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("feature":"half","error":"port taken")"), std::string::npos) << log;

  trace.clear();
  auto closed = CloseFeatures(*active, sink.log);
  // The closer of panicky throws between these two, and a is still closed after it.
  EXPECT_EQ(trace, (std::vector<std::string>{"close z", "close a"}));
  ASSERT_FALSE(closed);
  // With a single failure the joined error reads just like that one failure.
  EXPECT_EQ(closed.error().Message(), "feature panicky: close panicked: closer broke");
  EXPECT_NE(sink.Text().find(R"("msg":"feature close failed","feature":"panicky")"),
            std::string::npos);
  // Closed features are not closed again.
  trace.clear();
  EXPECT_TRUE(CloseFeatures(*active, sink.log));
  EXPECT_TRUE(trace.empty());
}

TEST(SetupFeatures, ARequiredFailureClosesTheEarlierOnesAndFailsTheStart) {
  LogSink sink;
  std::vector<std::string> trace;
  Deps deps;
  // The third feature is the required one that fails; the fourth is there to show that the loop
  // stops before it.
  std::vector<Feature> features = {
      {.name = "a", .order = 1, .setup = Succeeds(&trace, "a")},
      {.name = "b", .order = 2, .setup = Succeeds(&trace, "b")},
      {.name = "core", .order = 3,
       .setup = [](const core::Context&, Deps&, Hooks&, FeatureHandle&) {
         return core::Wrap(core::ErrConflict, "bind");
       },
       .required = true},
      {.name = "never", .order = 4, .setup = Succeeds(&trace, "never")},
  };
  auto active = SetupFeatures(core::Context::Background(), deps, features, sink.log);
  ASSERT_FALSE(active);
  // Each layer adds its prefix: "conflict" becomes "bind: conflict" in the setup and "feature
  // core: bind: conflict" in SetupFeatures.
  EXPECT_EQ(active.error().Message(), "feature core: bind: conflict");
  // Wrapping keeps the cause, so callers can still test for the kind of error and needn't parse
  // the text.
  EXPECT_TRUE(core::Is(active.error(), core::ErrConflict));
  // The trace has no "never", and b closes before a.
  EXPECT_EQ(trace, (std::vector<std::string>{"setup a", "setup b", "close b", "close a"}));
}

// Has FileSelector but not OutputLister, so Guard must take its select-only branch.
class StubDownloader : public core::Downloader, public core::FileSelector {
 public:
  bool CanHandle(const core::Task&) const override { return true; }
  std::string Name() const override { return "stub"; }
  core::Result<core::ProbeResult> Probe(const core::Context&, const core::Env&,
                                        const core::ProbeRequest&) override {
    return core::ProbeResult{};
  }
  core::Result<core::JobResult> Run(const core::Context&, const core::Job&) override {
    return core::JobResult{};
  }
  core::Result<void> SetTaskFiles(const core::Context&, const core::Task&,
                                  const std::vector<core::FileSelection>&) override {
    // Counts the calls that get through the guard.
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
    // The mark by which the test sees that Prepare reached this object.
    task.category = "prepared";
    return {};
  }
};

// Hooks of a closed feature stay callable and answer ErrFeatureNotAvailable without reaching the
// feature; a downloader's optional interfaces survive the guard.
TEST(Hooks, AClosedFeaturesHooksAnswerFeatureNotAvailable) {
  LogSink sink;
  Deps deps;
  // These stand in for the engine's references: they are taken during setup and used again after
  // the feature has closed.
  std::shared_ptr<core::Downloader> guarded_dl;
  std::shared_ptr<core::Preparer> guarded_prep;
  Hooks::TrashFunc guarded_trash;
  auto stub = std::make_shared<StubDownloader>();
  std::vector<Feature> features = {
      {.name = "torrent", .order = 1,
       .setup = [&](const core::Context&, Deps&, Hooks& hooks, FeatureHandle&) {
         guarded_dl = hooks.Guard(std::shared_ptr<core::Downloader>(stub));
         guarded_prep = hooks.Guard(std::shared_ptr<core::Preparer>(std::make_shared<StubPreparer>()));
         guarded_trash = hooks.Guard(Hooks::TrashFunc(
             [](const core::Context&, const std::vector<std::string>&, const core::Task&)
                 -> core::Result<void> { return {}; }));
         return core::Error();
       }},
  };
  auto active = SetupFeatures(core::Context::Background(), deps, features, sink.log);
  ASSERT_TRUE(active);
  core::Task task;
  auto ctx = core::Context::Background();
  EXPECT_EQ(guarded_dl->Name(), "stub");
  EXPECT_EQ(guarded_prep->Name(), "stub-prep");
  EXPECT_EQ(guarded_prep->Order(), 150);
  EXPECT_TRUE(guarded_dl->CanHandle(task));
  auto* selector = dynamic_cast<core::FileSelector*>(guarded_dl.get());
  ASSERT_NE(selector, nullptr);
  // The guard must not claim an interface that the stub lacks.
  EXPECT_EQ(dynamic_cast<core::OutputLister*>(guarded_dl.get()), nullptr);
  EXPECT_TRUE(selector->SetTaskFiles(ctx, task, {}));
  EXPECT_TRUE(guarded_prep->Prepare(ctx, task, nullptr));
  EXPECT_EQ(task.category, "prepared");

  ASSERT_TRUE(CloseFeatures(*active, sink.log));
  // While the feature was open the stub said true, so this false comes from the guard.
  EXPECT_FALSE(guarded_dl->CanHandle(task));
  auto run = guarded_dl->Run(ctx, core::Job{});
  ASSERT_FALSE(run);
  EXPECT_TRUE(core::Is(run.error(), core::ErrFeatureNotAvailable));
  EXPECT_EQ(run.error().Message(), "feature torrent is closed");
  EXPECT_FALSE(selector->SetTaskFiles(ctx, task, {}));
  // Still 1 from the call before the close; the refused one never reached the stub.
  EXPECT_EQ(stub->selections, 1);
  auto prep = guarded_prep->Prepare(ctx, task, nullptr);
  ASSERT_FALSE(prep);
  EXPECT_TRUE(core::Is(prep.error(), core::ErrFeatureNotAvailable));
  // The wrapped handler always succeeds, so a failure here can come from the guard alone.
  EXPECT_FALSE(guarded_trash(ctx, {}, task));
}

TEST(LookupService, GivesTheValueOfItsTypeOrLogsWhyNot) {
  LogSink sink;
  Deps deps;
  using Parse = std::function<int(std::string)>;
  // The lambda is turned into Parse before it is stored, because std::any matches the exact type:
  // stored bare, it would have its closure type and the lookup for Parse would fail.
  deps.Provide("importer.parse", Parse([](std::string s) { return static_cast<int>(s.size()); }));
  // An int under a name that is looked up as Parse below, to provoke the type mismatch.
  deps.Provide("media.convert", 42);
  auto parse = LookupService<Parse>(deps, "importer.parse", sink.log, "unused");
  ASSERT_TRUE(parse);
  EXPECT_EQ((*parse)("abc"), 3);
  EXPECT_FALSE(LookupService<Parse>(deps, "media.convert", sink.log,
                                    "the convert post action is unavailable"));
  // Nothing is provided under this name. Unlike the mismatch, that counts as a normal state and is
  // logged at info.
  EXPECT_FALSE(LookupService<Parse>(deps, "automation.rules", sink.log,
                                    "organize previews do not include the automation rules"));
  const std::string log = sink.Text();
  EXPECT_NE(log.find(R"("level":"ERROR","msg":"service has an unexpected type: the convert post action is unavailable","service":"media.convert")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("level":"INFO","msg":"service not available: organize previews do not include the automation rules","service":"automation.rules")"),
            std::string::npos)
      << log;
}

class FixedTools final : public core::ToolLocator {
 public:
  explicit FixedTools(std::string dir) : dir_(std::move(dir)) {}
  // Builds the path without looking at the disk, so the directory in an answer tells which locator
  // gave it.
  core::Result<std::string> Path(std::string_view name) override {
    return dir_ + "/" + std::string(name);
  }

 private:
  std::string dir_;
};

// Everyone holding the Env's locator sees the one a feature installed.
TEST(ToolSwitch, AReplacementServesEveryHolder) {
  auto tools = std::make_shared<ToolSwitch>(std::make_shared<FixedTools>("/usr/bin"));
  // The Env holds the switch itself, so a later Replace shows through it with no change to env.
  core::Env env{.tools = tools};
  EXPECT_EQ(*env.tools->Path("ffmpeg"), "/usr/bin/ffmpeg");
  tools->Replace(std::make_shared<FixedTools>("/data/tools"));
  // A null replacement is expected to leave the current locator in place, as the next lookup
  // checks.
  tools->Replace(nullptr);
  EXPECT_EQ(*env.tools->Path("ffmpeg"), "/data/tools/ffmpeg");
}

TEST(BuiltinFeatures, SetUpTheirHooksInTheEngineAndCloseThem) {
  FeatureRegistry registry;
  RegisterBuiltinFeatures(registry);
  std::vector<std::pair<std::string, int>> listed;
  for (const Feature& f : registry.List()) listed.emplace_back(f.name, f.order);
  // ftp, sftp and torrent share order 10 and so follow by name; media at 14 and metalink at 25
  // come after them.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{
                        {"ftp", kFTPFeatureOrder},
                        {"sftp", kSFTPFeatureOrder},
                        {"torrent", kTorrentFeatureOrder},
                        {"media", kMediaFeatureOrder},
                        {"metalink", kMetalinkFeatureOrder}}));

  engine::EngineHome home;
  auto e = home.NewEngine();
  core::Env env;
  env.settings = [] { return std::make_shared<const core::Settings>(); };
  // Comes after env.settings is assigned, since the factory is handed that function.
  env.http = netx::NewFactory({.settings = env.settings, .version = "test"});
  // Kept in a variable of its own so that it can be compared with the switch's current locator
  // after setup.
  auto own_tools = std::make_shared<FixedTools>("/daemon/tools");
  auto tools = std::make_shared<ToolSwitch>(own_tools);
  env.tools = tools;
  Deps deps;
  platform::ScopedTempDir data;
  deps.paths.data = data.Path();
  deps.engine = e.get();
  deps.env = &env;
  // The same switch that env holds, so a locator installed through deps serves lookups made
  // through env.
  deps.tools = tools;
  LogSink sink;
  auto active = SetupFeatures(core::Context::Background(), deps, registry.List(), sink.log);
  ASSERT_TRUE(active) << active.error().Message();
  // SetupFeatures succeeds even when optional features fail, so the count is what proves that all
  // five came up; the log is printed to say which did not.
  ASSERT_EQ(active->size(), 5u) << sink.Text();
  // sftp mounts the remote-files routes and media its component routes; the others add hooks only.
  EXPECT_EQ((*active)[0].handle.module, nullptr);
  // The indexes follow the listed order: 0 ftp, 1 sftp, 2 torrent, 3 media, 4 metalink.
  EXPECT_NE((*active)[1].handle.module, nullptr);
  EXPECT_EQ((*active)[2].handle.module, nullptr);
  EXPECT_NE((*active)[3].handle.module, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(data.Path("torrents")));
  // The media feature's locator answers every lookup, falling back to the daemon's own.
  EXPECT_EQ(env.tools->Path("clamscan").value_or(""), "/daemon/tools/clamscan");
  // The path above is still the daemon's, so this shows that it came by way of a replaced locator.
  EXPECT_NE(tools->Current(), own_tools);
  EXPECT_TRUE(deps.Lookup("media.convert").has_value());
  EXPECT_TRUE(e->Info().capabilities.contains("ytdlp"));
  EXPECT_TRUE(e->Info().capabilities.contains("ffmpeg"));
  for (core::Kind kind :
       {core::Kind::kFTP, core::Kind::kSFTP, core::Kind::kTorrent, core::Kind::kMedia}) {
    core::Task t;
    t.kind = kind;
    // Gives each kind a URL of its own form; the torrent kind falls through to the magnet link.
    t.url = kind == core::Kind::kFTP     ? "ftp://127.0.0.1/f"
            : kind == core::Kind::kSFTP  ? "sftp://127.0.0.1/f"
            : kind == core::Kind::kMedia ? "http://127.0.0.1/v.m3u8"
                                         : "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    auto d = engine::EngineTesting::DownloaderFor(*e, t);
    ASSERT_NE(d, nullptr) << t.url;
    // The media URL is plain http, so the name confirms which downloader took the task.
    if (kind == core::Kind::kMedia) {
      EXPECT_EQ(d->Name(), "media");
    }
  }
  auto preparers = engine::EngineTesting::Preparers(*e);
  // Of the five features, metalink alone adds a preparer.
  ASSERT_EQ(preparers.size(), 1u);
  EXPECT_EQ(preparers[0]->Name(), "metalink");
  // The preparer's place among preparers, separate from the feature's setup order of 25.
  EXPECT_EQ(preparers[0]->Order(), 150);
  EXPECT_TRUE(CloseFeatures(*active, sink.log));
  // The engine keeps the hook; once closed it refuses instead of reaching the preparer.
  core::Task t;
  t.kind = core::Kind::kMetalink;
  auto refused = preparers[0]->Prepare(core::Context::Background(), t, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), core::ErrFeatureNotAvailable)) << refused.error().Message();
}

}  // namespace
}  // namespace dovrik::daemon
