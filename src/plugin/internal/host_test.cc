/*
 * Drives a host over a prepared plugin folder and settings, then looks at the outcome through the
 * listing, the per-plugin log and the processes themselves. Folders and grants are written before
 * the host is made, because making it scans the folder; later additions need a Reload. Ensure
 * starts a plugin process or returns the current one, and a mode variable selects how that process
 * misbehaves. Crash back-off follows a clock the tests advance by hand, whereas process exits
 * happen in real time and are awaited with a bound. The final two tests call the error mapping and
 * the capability filter directly, without a host.
 */
#include "plugin/internal/host.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "plugin/internal/plugin_testing.h"
#include "support/wait.h"

namespace dovrik::plugin {
namespace {

using testing::CapsVar;
using testing::HostHome;
using testing::ModeVar;
using testing::Runtime;
using testsupport::WaitUntil;

using testing::Bounded;
using testing::kBound;
constexpr auto count_lines = testing::CountLines;

// Gives a null pointer when the error holds no TaskError, which is why several tests assert on the
// result before reading its fields.
std::shared_ptr<const core::TaskError> TaskErr(const core::Error& err) {
  return core::As<core::TaskError>(err);
}

TEST(HostScan, RegistersValidFoldersInOrderAndListsBrokenOnes) {
  HostHome home;
  home.folder.Add("good", Runtime::kPython, {"notify", "resolve", "protocol:foo"});
  home.folder.Write("MyPlugin/plugin.json", "{}");
  home.folder.Write(".cache/plugin.json", "{}");
  home.folder.Write("empty/readme", "");
  home.folder.Write("file", "");
  home.folder.Write("broken/plugin.json",
                    R"({"id":"broken","name":"Broken","version":"1.0","entry":"x.py",)"
                    R"("permissions":["notify"]})");
  home.folder.Write("unreadable/plugin.json", "{");
  home.folder.Write("newer/plugin.json",
                    R"({"id":"newer","name":"Newer","version":"1.0.0","entry":"x",)"
                    R"("minAppVersion":"1.4.0"})");
  home.folder.Write("newer/x", "");
  // Grants in the settings that the manifest does not request, or repeated, are ignored.
  home.Allow("good", {"resolve", "resolve", "bogus", "notify"});
  auto host = home.NewHost();
  ASSERT_TRUE(host);
  std::vector<PluginInfo> list = host->List();
  ASSERT_EQ(list.size(), 4u);
  core::Json json = core::ToJson(list);
  // Comparing the dumped text also pins the field order and the absence of the empty author. The
  // error line uses the delimiter x because its text contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(
      json[0].dump(),
      R"({"id":"broken","name":"Broken","version":"1.0","description":"","permissions":["notify"],)"
      R"("granted":[],"enabled":false,"running":false,)"
      R"x("error":"version \"1.0\" is not a semantic version (x.y.z)",)x"
      R"("provides":{"schemes":[],"resolvers":false,"postProcess":false}})");
  // The settings grant resolve twice, bogus and notify; the repeat and the unrequested name drop
  // out. The plugin has not been started, so the scheme foo comes from its protocol permission. A
  // healthy plugin has no error field at all.
  EXPECT_EQ(json[1].dump(),
            R"({"id":"good","name":"Test good","version":"1.0.0","description":"",)"
            R"("permissions":["notify","resolve","protocol:foo"],"granted":["notify","resolve"],)"
            R"("enabled":true,"running":false,)"
            R"("provides":{"schemes":["foo"],"resolvers":true,"postProcess":false}})");
  EXPECT_EQ(list[2].id, "newer");
  EXPECT_EQ(list[2].error, "requires Dovrik 1.4.0 or later (running 1.3.0)");
  EXPECT_EQ(list[3].id, "unreadable");
  // The text "{" yields no manifest, so the folder name stands in for the name and the other
  // details stay empty.
  EXPECT_EQ(list[3].name, "unreadable");
  EXPECT_EQ(list[3].version, "");
  EXPECT_TRUE(list[3].permissions.empty());
  EXPECT_EQ(home.LogCount("ignoring plugin directory with an invalid name"), 1u);
  EXPECT_EQ(home.LogCount("MyPlugin"), 1u);
  // The count of lines with the component field equals the count of log lines, so no line was
  // written without it.
  EXPECT_EQ(home.LogCount("\"component\":\"plugins\""), home.writer->Lines().size());
  auto log = host->Log("broken");
  ASSERT_TRUE(log && *log);
  ASSERT_EQ((*log)->size(), 1u);
  EXPECT_NE((*log)->front().find("[host] invalid plugin: version"), std::string::npos);
  // An empty log is a success that holds no value, unlike the unknown id below, which is an error.
  // Hence the two separate checks.
  auto never_ran = host->Log("good");
  ASSERT_TRUE(never_ran);
  EXPECT_FALSE(*never_ran);
  EXPECT_EQ(host->Log("nope").error().Message(), "plugin \"nope\": not found");
  EXPECT_TRUE(core::Is(host->Log("nope").error(), core::ErrNotFound));
}

// Padding the numbers to three digits makes text order match numeric order, so the kept ids run
// from p000 to p255. The manifests may be empty objects because plugins that fail to load take a
// place too. One warning is expected since the scan stops at the limit.
TEST(HostScan, RegistersTheFirst256WithOneWarning) {
  HostHome home;
  for (int i = 0; i < 300; ++i) {
    std::string id = fmt::format("p{:03d}", i);
    home.folder.Write(id + "/plugin.json", "{}");
  }
  auto host = home.NewHost();
  ASSERT_TRUE(host);
  std::vector<std::string> ids = host->IDs();
  ASSERT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.back(), "p255");
  EXPECT_EQ(home.LogCount("too many plugins, ignoring the rest"), 1u);
}

TEST(HostOptions, RefusesMissingSettingsAndRelativeData) {
  HostHome home;
  HostOptions o = home.Options();
  o.settings = nullptr;
  EXPECT_EQ(Host::New(o).error().Message(), "plugin: HostOptions.Settings is required");
  o = home.Options();
  o.data_dir = "data";
  EXPECT_EQ(Host::New(o).error().Message(), "plugin: HostOptions.DataDir must be an absolute path");
  o = home.Options();
  // With no folder in the options and none in the settings, the host falls back to the plugins
  // folder under the data directory and creates it.
  o.dir = "";
  auto host = Host::New(o);
  ASSERT_TRUE(host);
  EXPECT_EQ((*host)->Dir(), home.settings_home.paths.data + "/plugins");
  EXPECT_EQ(platform::testing::FileMode((*host)->Dir()) & 0777, 0700u);
  EXPECT_TRUE((*host)->Close());
  // Closing twice succeeds; the second call finds the host closed and does nothing.
  EXPECT_TRUE((*host)->Close());
  EXPECT_TRUE(core::Is((*host)->Reload().error(), core::ErrClosed));
}

TEST(HostSettings, EnableDisableAndGrantThroughTheSettings) {
  HostHome home;
  home.folder.Add("demo", Runtime::kPython, {"notify", "resolve"});
  home.folder.Write("bad/plugin.json",
                    R"({"id":"bad","name":"B","version":"1.0.0","entry":"gone.py"})");
  auto host = home.NewHost();
  ASSERT_TRUE(host);
  // The entry gone.py was never written, so the plugin is registered with an error and cannot be
  // enabled. Disabling it is still allowed, and is stored as an explicit false.
  auto done = host->Policy().Enable("bad");
  core::Error err = done ? core::Error() : done.error();
  EXPECT_TRUE(core::Is(err, core::ErrInvalidState));
  EXPECT_EQ(err.Message(),
            "invalid state for this operation: plugin bad is invalid: entry \"gone.py\" not found");
  EXPECT_TRUE(host->Policy().Disable("bad"));
  EXPECT_EQ(home.manager->Get().plugins.enabled.at("bad"), false);

  // The blanks around the name are trimmed before it is stored.
  EXPECT_TRUE(host->Policy().SetGranted("demo", {" notify "}));
  EXPECT_EQ(home.manager->Get().plugins.granted.at("demo"), std::vector<std::string>{"notify"});
  struct Row {
    std::vector<std::string> permissions;
    // One case each for a scheme the application handles itself, a known permission the manifest
    // lacks, and a name that differs just in letter case.
    std::string want;
  } refused[] = {
      {{"protocol:https"}, "granted: scheme \"https\" is handled by Dovrik and cannot be claimed"},
      {{"resolve", "postprocess"},
       "granted: plugin demo does not request the \"postprocess\" permission"},
      {{"Notify"}, "granted: unknown permission \"Notify\""},
  };
  for (const Row& row : refused) {
    auto done = host->Policy().SetGranted("demo", row.permissions);
    // Turning a success into an empty error lets an unexpected success fail the comparison below,
    // instead of reading an error that is not there.
    core::Error e = done ? core::Error() : done.error();
    EXPECT_EQ(e.Message(), row.want);
    auto invalid = core::As<core::ValidationError>(e);
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->field, "granted");
    // A refusal leaves the stored grants untouched, even in the second case, where resolve alone
    // would have been acceptable.
    EXPECT_EQ(home.manager->Get().plugins.granted.at("demo"), std::vector<std::string>{"notify"});
  }
  EXPECT_TRUE(host->Policy().SetGranted("demo", {"resolve", "notify", "resolve"}));
  // Index 1 is demo, because bad sorts before it. The repeated resolve shows up once.
  EXPECT_EQ(host->List()[1].granted, (std::vector<std::string>{"notify", "resolve"}));
  EXPECT_FALSE(host->List()[1].enabled);  // a disabled plugin still lists its grants
  EXPECT_TRUE(host->Policy().SetGranted("demo", {}));
  // Granting nothing removes the key rather than storing an empty list.
  EXPECT_FALSE(home.manager->Get().plugins.granted.contains("demo"));
  EXPECT_TRUE(host->Policy().Enable("demo"));
  EXPECT_TRUE(host->List()[1].enabled);
  auto lines = *host->Log("demo");
  // Each accepted change was logged once. The refused ones left no line, or a count here would be
  // higher or the list below would not match.
  EXPECT_EQ(count_lines(*lines, "[host] permissions set to [notify]"), 1);
  EXPECT_EQ(count_lines(*lines, "[host] permissions set to [notify, resolve]"), 1);
  EXPECT_EQ(count_lines(*lines, "[host] permissions set to []"), 1);
  EXPECT_EQ(count_lines(*lines, "[host] enabled"), 1);

  // A host without update_settings can still read its plugins. The folder is given explicitly so
  // that demo is found and the refusal is about the missing function, not an unknown plugin.
  HostOptions fixed = home.Options();
  fixed.update_settings = nullptr;
  fixed.dir = home.folder.Root();
  auto read_only = Host::New(fixed);
  ASSERT_TRUE(read_only);
  auto no_update_result = (*read_only)->Policy().Enable("demo");
  core::Error no_update = no_update_result ? core::Error() : no_update_result.error();
  EXPECT_TRUE(core::Is(no_update, core::ErrFeatureNotAvailable));
  EXPECT_EQ(no_update.Message(), "plugin settings cannot be changed: feature not available");
}

TEST(HostInstances, ConcurrentEnsuresShareOneStartAndNewGrantsRestart) {
  HostHome home;
  home.folder.Add("demo", Runtime::kPython, {"notify", "resolve"});
  home.Allow("demo");
  auto host = home.NewHost({CapsVar("demo", R"({"schemes":[" FOO "],"resolve":true})")});
  ASSERT_TRUE(host);
  auto inst = host->Get("demo");
  // One slot per thread, so the writes need no lock. A failed assertion inside a thread leaves
  // just that lambda; its slot then stays null, which the checks after the join catch.
  std::vector<std::shared_ptr<Process>> got(2);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      auto r = inst->Ensure(Bounded());
      ASSERT_TRUE(r) << r.error().Message();
      got[i] = r->process;
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  // Equal pointers alone would not rule out a second process that was started and discarded; the
  // single log line does.
  EXPECT_EQ(count_lines(*(*host->Log("demo")), "[host] started (pid"), 1);
  // The plugin answers this call with the parameters it received at initialize, so the checks
  // below see what was really sent. The grants are empty because demo was allowed without a list
  // of permissions.
  auto params = got[0]->Call(Bounded(), "init");
  ASSERT_TRUE(params);
  core::Json init = core::Json::parse(params->Text());
  EXPECT_EQ(init["grantedPermissions"], core::Json::array());
  EXPECT_EQ(init["protocolVersion"], 1);
  EXPECT_EQ(init["appVersion"], "1.3.0");
  EXPECT_EQ(init["dataDir"], home.settings_home.paths.data + "/plugins-data/demo");
  EXPECT_EQ(
      platform::testing::FileMode(home.settings_home.paths.data + "/plugins-data/demo") & 0777,
      0700u);
  PluginInfo info = host->List()[0];
  EXPECT_TRUE(info.running);
  // The scheme has no protocol permission: dropped; resolve is requested: kept.
  EXPECT_TRUE(info.provides.schemes.empty());
  EXPECT_TRUE(info.provides.resolvers);

  // A grant through the host stops the process; the next use starts one with the new grants.
  ASSERT_TRUE(host->Policy().SetGranted("demo", {"notify"}));
  // Checked without waiting: SetGranted returns after the old process has ended.
  EXPECT_TRUE(got[0]->Exited());
  EXPECT_FALSE(host->List()[0].running);
  auto next = inst->Ensure(Bounded());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_NE(next->process, got[0]);
  init = core::Json::parse(next->process->Call(Bounded(), "init")->Text());
  EXPECT_EQ(init["grantedPermissions"], core::Json::array({"notify"}));

  // The same change made in the settings elsewhere is caught by the reconciliation.
  auto sub = home.manager->Follow(config::Hook::kPlugins);
  // Close ends this watch later through the cancel function passed here.
  host->Watch(sub.channel, sub.cancel);
  // This goes round the host's policy, so nothing but the watcher can notice it. The stop
  // therefore happens on another thread and has to be awaited.
  auto changed = home.manager->Update([](core::Settings& s) -> core::Result<void> {
    s.plugins.granted["demo"] = core::List<std::string>({"notify", "resolve"});
    return {};
  });
  ASSERT_TRUE(changed);
  ASSERT_TRUE(WaitUntil([&] { return next->process->Exited(); }, kBound));
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Exactly one line, because the earlier change made through the policy is logged with a
        // different text.
        return count_lines(*(*host->Log("demo")), "permissions changed in the settings: stopped") ==
               1;
      },
      kBound));
  auto third = inst->Ensure(Bounded());
  ASSERT_TRUE(third);
  init = core::Json::parse(third->process->Call(Bounded(), "init")->Text());
  EXPECT_EQ(init["grantedPermissions"], core::Json::array({"notify", "resolve"}));

  // Disabled in the settings: stopped, and ensure refuses.
  ASSERT_TRUE(home.manager->Update([](core::Settings& s) -> core::Result<void> {
    s.plugins.enabled["demo"] = false;
    return {};
  }));
  ASSERT_TRUE(WaitUntil([&] { return third->process->Exited(); }, kBound));
  auto refused = inst->Ensure(Bounded());
  EXPECT_EQ(TaskErr(refused.error())->message, "plugin demo: plugin is disabled");
  EXPECT_FALSE(TaskErr(refused.error())->retryable);
  EXPECT_TRUE(host->Close());
  // The plugin is still disabled at this point, so the message shows that a closed host is
  // reported ahead of a disabled plugin. The instance itself outlives Close through the shared
  // pointer.
  EXPECT_EQ(TaskErr(inst->Ensure(Bounded()).error())->message,
            "plugin demo: plugin host is closed");
}

TEST(HostInstances, CrashesBackOffThenGiveUpUntilEnabledAgain) {
  HostHome home;
  home.folder.Add("demo", Runtime::kPython);
  home.Allow("demo");
  auto host = home.NewHost({ModeVar("demo", "exit-at-start")});
  ASSERT_TRUE(host);
  auto inst = host->Get("demo");
  // Expects the start to fail and hands back its error; an unexpected success is recorded and
  // gives an empty error.
  auto crash = [&] {
    auto r = inst->Ensure(Bounded());
    EXPECT_FALSE(r);
    return r ? core::Error() : r.error();
  };
  auto te = TaskErr(crash());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->op, "initialize");
  EXPECT_EQ(te->message, "plugin demo: plugin process exited: exit status 3");
  EXPECT_TRUE(te->retryable);
  // The crash above is the first. Each round checks the wait it caused, advances the clock by
  // exactly that much and crashes again: 1 s, 2 s and 4 s lead to crashes two, three and four, and
  // the fourth makes the host give up.
  for (core::Duration delay :
       {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)}) {
    auto waiting = inst->Ensure(Bounded());
    auto w = TaskErr(waiting.error());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->message, "plugin demo: restarting after a crash");
    EXPECT_TRUE(w->retryable);
    // The clock has not moved since the crash, so the whole delay is still left.
    EXPECT_EQ(w->retry_after_ms,
              std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    home.clock.Advance(delay);
    (void)crash();
  }
  const std::string gave_up =
      "crashed 4 times within 10m0s (last: exit status 3); enable or reload the plugin to retry";
  EXPECT_EQ(host->List()[0].error, gave_up);
  EXPECT_EQ(TaskErr(inst->Ensure(Bounded()).error())->message, "plugin demo: " + gave_up);
  auto lines = *host->Log("demo");
  // The longest wait follows the third crash. The fourth is logged as giving up, with no further
  // restart time.
  EXPECT_EQ(count_lines(*lines, "crashed (exit status 3), restart allowed in 4s"), 1);
  EXPECT_EQ(count_lines(*lines, gave_up), 1);
  EXPECT_EQ(home.LogCount("plugin disabled after repeated crashes"), 1u);

  // The plugin was already enabled in the settings, so this shows that enabling clears the crash
  // state even when the setting does not change.
  ASSERT_TRUE(host->Policy().Enable("demo"));
  EXPECT_EQ(host->List()[0].error, "");
  (void)crash();  // a fresh count
  EXPECT_EQ(host->List()[0].error, "crashed: exit status 3");
  // Crashes older than the window do not count.
  for (int i = 0; i < 3; ++i) {
    // Eleven minutes exceed the ten-minute window, so each crash stands alone. These three and the
    // one after enabling make four, which would have made the host give up had the old ones
    // counted.
    home.clock.Advance(std::chrono::minutes(11));
    (void)crash();
  }
  EXPECT_EQ(host->List()[0].error, "crashed: exit status 3");
}

TEST(HostInstances, AnExitRightAfterInitializeIsACrashOfThatStart) {
  HostHome home;
  home.folder.Add("demo", Runtime::kPython);
  home.Allow("demo");
  HostOptions opts = home.Options({ModeVar("demo", "exit-after-init")});
  // The exit is handled before the started process could become current.
  opts.after_initialize = [](Process& p) { p.WaitDone(Bounded()); };
  // Made from the options directly, since the hook set above has to be in them before the host
  // exists.
  auto made = Host::New(std::move(opts));
  ASSERT_TRUE(made) << made.error().Message();
  auto host = *made;
  auto inst = host->Get("demo");
  auto first = inst->Ensure(Bounded());
  ASSERT_FALSE(first);
  auto te = TaskErr(first.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->message, "plugin demo: plugin process exited: exit status 3");
  EXPECT_TRUE(te->retryable);
  EXPECT_EQ(host->List()[0].error, "crashed: exit status 3");
  EXPECT_FALSE(host->List()[0].running);
  // The back-off applies to the next call, which returns at once.
  auto waiting = TaskErr(inst->Ensure(Bounded()).error());
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->message, "plugin demo: restarting after a crash");
  // One second is the wait after a first crash. Had the early exit been counted twice, once as an
  // exit and once as a failed start, this would already be two seconds.
  EXPECT_EQ(waiting->retry_after_ms, 1000);
  home.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(TaskErr(inst->Ensure(Bounded()).error())->message,
            "plugin demo: plugin process exited: exit status 3");
  // The second crash doubles the wait, so the count carried over correctly from the first start.
  EXPECT_EQ(count_lines(*(*host->Log("demo")), "restart allowed in 2s"), 1);
}

TEST(HostInstances, AHangingInitializeTimesOutAndCountsAsACrash) {
  HostHome home;
  // Set before the host is made. The test never advances its clock for this timeout, so the 300 ms
  // pass in real time.
  home.config.init_timeout = std::chrono::milliseconds(300);
  home.folder.Add("demo", Runtime::kPython);
  home.Allow("demo");
  auto host = home.NewHost({ModeVar("demo", "hang-init")});
  ASSERT_TRUE(host);
  auto r = host->Get("demo")->Ensure(Bounded());
  auto te = TaskErr(r.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->message, "plugin demo: initialize timed out after 300ms");
  EXPECT_TRUE(te->retryable);
  EXPECT_EQ(host->List()[0].error,
            "crashed: initialize failed: plugin demo: initialize timed out after 300ms");
  EXPECT_FALSE(host->List()[0].running);

  // A cancelled initialize is no crash.
  home.clock.Advance(std::chrono::seconds(1));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([&] {
    // Waits for the second start line, so the cancellation arrives while the new process is being
    // initialized and not before it exists.
    WaitUntil([&] { return count_lines(*(*host->Log("demo")), "started (pid") == 2; }, kBound);
    cancel();
  });
  auto canceled = host->Get("demo")->Ensure(ctx);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(TaskErr(canceled.error())->kind, core::ErrorKind::kCanceled);
  EXPECT_EQ(TaskErr(canceled.error())->message, "canceled");
  // The error is still the one from the timeout, and the single restart line below confirms that
  // the cancelled start added no crash.
  EXPECT_EQ(host->List()[0].error,
            "crashed: initialize failed: plugin demo: initialize timed out after 300ms");
  EXPECT_EQ(count_lines(*(*host->Log("demo")), "restart allowed"), 1);
}

TEST(HostInstances, DisableKillsAPluginThatIgnoresTheStop) {
  HostHome home;
  home.folder.Add("demo", Runtime::kPython);
  home.Allow("demo");
  auto host = home.NewHost({ModeVar("demo", "ignore-both")});
  ASSERT_TRUE(host);
  auto r = host->Get("demo")->Ensure(Bounded());
  ASSERT_TRUE(r) << r.error().Message();
  // Returns once the process is gone, which is why the next line does not wait. The plugin ignores
  // the request to stop, so it ends by being killed.
  ASSERT_TRUE(host->Policy().Disable("demo"));
  EXPECT_TRUE(r->process->Exited());
  EXPECT_EQ(r->process->WaitFailure(), "signal: killed");
  EXPECT_EQ(count_lines(*(*host->Log("demo")), "[host] disabled"), 1);
  EXPECT_EQ(host->List()[0].error, "");  // an asked-for stop is no crash
}

TEST(HostInstances, NotificationsNeedTheGrantAndTenAMinute) {
  HostHome home;
  home.folder.Add("demo", Runtime::kPython, {"notify"});
  home.Allow("demo", {"notify"});
  auto host = home.NewHost({ModeVar("demo", "notify-flood")});
  ASSERT_TRUE(host);
  auto r = host->Get("demo")->Ensure(Bounded());
  ASSERT_TRUE(r) << r.error().Message();
  // The counts below are read without waiting, so they rely on the flood having been handled by
  // the time this call is answered.
  ASSERT_TRUE(r->process->Call(Bounded(), "after"));
  std::vector<core::Notification> notes = home.Notes();
  // Ten notifications pass and ninety are logged as dropped, a hundred in total. The first title
  // is t0, so the limit keeps the earliest ones.
  ASSERT_EQ(notes.size(), 10u);
  EXPECT_EQ(notes[0].title, "t0");
  EXPECT_EQ(notes[0].level, "info");
  EXPECT_EQ(notes[0].id.size(), 20u);
  EXPECT_EQ(count_lines(*(*host->Log("demo")), "notification dropped: rate limit"), 90);

  // Added after the first scan, so the host does not know this plugin until the Reload below.
  home.folder.Add("mute", Runtime::kPython, {"notify"});
  home.Allow("mute");
  auto reloaded = host->Reload();
  ASSERT_TRUE(reloaded);
  auto mute = host->Get("mute")->Ensure(Bounded());
  ASSERT_TRUE(mute);
  ASSERT_TRUE(mute->process->NotifyPlugin(Bounded(), "x"));
}

TEST(HostReload, KeepsPluginsFoundDuringTheRescanAndDropsRemovedOnes) {
  HostHome home;
  home.folder.Add("demo", Runtime::kPython);
  home.folder.Add("gone", Runtime::kPython);
  home.Allow("demo");
  home.Allow("gone");
  auto host = home.NewHost();
  ASSERT_TRUE(host);
  // Started before its folder is removed, so that the reload has a live process to stop.
  auto gone = host->Get("gone")->Ensure(Bounded());
  ASSERT_TRUE(gone);
  std::filesystem::remove_all(home.folder.Root() + "/gone");
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  // Looks demo up without pause for the whole reload; a moment with an empty or half-filled
  // registry would show as a miss.
  std::thread looker([&] {
    while (!done) misses += host->Get("demo") == nullptr;
  });
  auto list = host->Reload();
  // The flag is set and the thread joined before the next assertion, because leaving the test with
  // a joinable thread would terminate the program.
  done = true;
  looker.join();
  ASSERT_TRUE(list);
  EXPECT_EQ(misses, 0);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "demo");
  EXPECT_TRUE(gone->process->Exited());
  EXPECT_FALSE(host->Get("gone"));
}

TEST(HostReload, ACallDuringAReloadStartsTheNewProcessOnlyOnceTheOldHasEnded) {
  HostHome home;
  home.folder.Add("demo", Runtime::kPython);
  home.Allow("demo");
  // The old process ignores the stop and lingers for the whole grace.
  auto host = home.NewHost({ModeVar("demo", "ignore-both")});
  ASSERT_TRUE(host);
  auto old = host->Get("demo")->Ensure(Bounded());
  ASSERT_TRUE(old) << old.error().Message();
  std::thread reloader([&] { EXPECT_TRUE(host->Reload()); });
  std::shared_ptr<Process> fresh;
  bool old_ended_first = false;
  // Calls made while the reload runs either fail (the old instance is retired) or wait.
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto r = host->Get("demo")->Ensure(Bounded());
        // While the reload is under way, a call may still return the old process or fail; both
        // mean trying again.
        if (!r || r->process == old->process) return false;
        // Sampled as soon as the new process is first seen. Checking after the join would prove
        // nothing, since the old process has ended by then in either case.
        old_ended_first = old->process->Exited();
        fresh = r->process;
        return true;
      },
      kBound));
  reloader.join();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(old_ended_first);
  EXPECT_EQ(old->process->WaitFailure(), "signal: killed");
  // The new instance has a log of its own, so the start of the old process is not in it.
  EXPECT_EQ(count_lines(*(*host->Log("demo")), "started (pid"), 1);
}

TEST(TaskErrors, MapPluginAnswersAndCallFailures) {
  // Builds a plugin's error answer; with an empty data text the data field is left unset.
  auto rpc = [](std::string message, std::string data) {
    RpcError e;
    e.message = std::move(message);
    if (!data.empty()) e.data.node = ReadJson(data);
    return e;
  };
  // Where the columns differ from the input, a rule is at work: 7200000 ms is cut to 3600000, an
  // unknown kind becomes kPlugin, status 99 is dropped to 0, and an explicit retryable false holds
  // for a network error too. Data whose kind is a number falls back to the defaults instead of
  // failing.
  struct Row {
    std::string name;
    RpcError rpc;
    core::ErrorKind kind;
    bool retryable;
    int64_t retry_after;
    int64_t code;
  } rows[] = {
      {"rate limited",
       rpc("slow down", R"({"kind":"rate_limited","retryAfterMs":7200000,"httpStatus":429})"),
       core::ErrorKind::kRateLimited, true, 3'600'000, 429},
      {"unknown kind", rpc("x", R"({"kind":"internal"})"), core::ErrorKind::kPlugin, false, 0, 0},
      {"retryable alone", rpc("x", R"({"retryable":true})"), core::ErrorKind::kPlugin, true, 0, 0},
      {"status out of range", rpc("x", R"({"httpStatus":99,"kind":"network","retryable":false})"),
       core::ErrorKind::kNetwork, false, 0, 0},
      {"undecodable data", rpc("x", R"({"kind":5})"), core::ErrorKind::kPlugin, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto te = TaskErr(RpcTaskError("demo", "download", row.rpc));
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->retryable, row.retryable);
    EXPECT_EQ(te->retry_after_ms, row.retry_after);
    EXPECT_EQ(te->code, row.code);
    EXPECT_EQ(te->op, "download");
  }
  // Of 600 characters, 500 are kept and an ellipsis marks the cut; the plugin prefix does not
  // count towards the limit.
  auto long_message = TaskErr(RpcTaskError("demo", "resolve", rpc(std::string(600, 'm'), "")));
  EXPECT_EQ(long_message->message, "plugin demo: " + std::string(500, 'm') + "\u2026");
  // Checks just that the token is absent, so the test does not depend on the text that replaces
  // it.
  auto secret =
      TaskErr(RpcTaskError("demo", "resolve", rpc("bad Authorization: Bearer abcdef123456", "")));
  EXPECT_EQ(secret->message.find("abcdef123456"), std::string::npos) << secret->message;

  auto deadline =
      TaskErr(CallError("demo", "resolve", core::ErrDeadlineExceeded, std::chrono::seconds(15)));
  EXPECT_EQ(deadline->message, "plugin demo: resolve timed out after 15s");
  EXPECT_TRUE(deadline->retryable);
  // A cancellation has its own kind and a bare message without the plugin's name, unlike the
  // timeout above.
  auto canceled =
      TaskErr(CallError("demo", "resolve", core::ErrCanceled, std::chrono::seconds(15)));
  EXPECT_EQ(canceled->kind, core::ErrorKind::kCanceled);
  EXPECT_EQ(canceled->message, "canceled");
  auto big = TaskErr(CallError("demo", "resolve", ErrRequestTooLarge, {}));
  EXPECT_EQ(big->message, "plugin demo: request exceeds 4 MiB");
  EXPECT_FALSE(big->retryable);
}

TEST(SanitizeCaps, KeepsWhatTheManifestRequests) {
  Manifest m{.permissions = {"protocol:foo", "resolve"}};
  // Trimming and lowercasing turn the first scheme into foo, which makes the second a duplicate;
  // bar has no protocol permission, and postprocess was not requested either.
  Capabilities announced{.schemes = {" FOO ", "foo", "bar"}, .resolve = true, .postprocess = true};
  for (int i = 0; i < 257; ++i) announced.resolve_hosts.push_back(fmt::format("h{}.example", i));
  // Put in front so that the limit cannot cut them off. The first is lowercased and loses its
  // trailing dot, the lone star is kept, and the other two are rejected as malformed.
  announced.resolve_hosts.insert(announced.resolve_hosts.begin(),
                                 {"Video.Example.COM.", "*.*.example", "*", "-bad.example"});
  Capabilities got = SanitizeCaps(announced, m);
  EXPECT_EQ(got.schemes, std::vector<std::string>{"foo"});
  EXPECT_TRUE(got.resolve);
  EXPECT_FALSE(got.postprocess);
  // 259 of the 261 hosts are valid. The two kept from the front leave room for 254 numbered ones,
  // h0 to h253.
  ASSERT_EQ(got.resolve_hosts.size(), 256u);
  EXPECT_EQ(got.resolve_hosts[0], "video.example.com");
  EXPECT_EQ(got.resolve_hosts[1], "*");
  EXPECT_EQ(got.resolve_hosts[2], "h0.example");
  // Without the resolve permission the host list goes as well, since it has a use just for
  // resolving.
  Capabilities no_resolve = SanitizeCaps(announced, Manifest{.permissions = {"protocol:foo"}});
  EXPECT_FALSE(no_resolve.resolve);
  EXPECT_TRUE(no_resolve.resolve_hosts.empty());
}

}  // namespace
}  // namespace dovrik::plugin
