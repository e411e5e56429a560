/*
 * Tests the background schedule with a fake clock: its time moves when a test advances it, while
 * the updater's own thread reacts in real time. The tests therefore wait for an observable effect,
 * such as ArmedDelay, a request count or SettingsTaken, before they move the clock on. Advancing
 * too early would measure the next delay from a state the thread has not reached.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/wait.h"
#include "updater/internal/updater_testing.h"
#include "updater/updater.h"

namespace dovrik::updater {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::AssetJSON;
using testing::UpdaterHome;

// A real-time limit for the waits; it bounds a failing run and has no bearing on the fake clock.
constexpr auto kWait = std::chrono::seconds(30);

// Returns the delay last seen rather than a success flag, so a failed comparison prints what the
// schedule was really armed with.
std::optional<core::Duration> WaitArmed(const Updater& u, std::optional<core::Duration> want) {
  testsupport::WaitUntil([&] { return u.ArmedDelay() == want; }, kWait);
  return u.ArmedDelay();
}

// The rows cover both bounds on the delay. Checked 23 h 59 min ago, the next check is due in 1
// min, raised to the first delay of 2 min; a last check 3 h in the future gives 27 h, cut to the
// interval of 24 h.
TEST(Schedule, ArmsForTheNextDailyCheck) {
  struct Row {
    std::string name;
    bool auto_check = true;
    std::optional<core::Duration> last_check_ago;  // none: never checked
    std::optional<core::Duration> want;
  } rows[] = {
      {"almost a day ago", true, hours(23) + minutes(59), minutes(2)},
      {"an hour ago", true, hours(1), hours(23)},
      {"in the future", true, -hours(3), hours(24)},
      {"long ago", true, hours(100), minutes(2)},
      {"never", true, std::nullopt, minutes(2)},
      {"off", false, hours(1), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdaterHome home;
    // Declared before the updater, which keeps a pointer to it.
    core::FakeClock clock;
    home.Change([&](core::Settings& s) {
      s.updates.auto_check = row.auto_check;
      if (row.last_check_ago) s.updates.last_check = clock.Now() - *row.last_check_ago;
    });
    auto options = home.MakeOptions();
    options.clock = &clock;
    auto u = home.NewUpdater(options);
    u->Start(core::Context::Background());
    EXPECT_EQ(WaitArmed(*u, row.want), row.want);
    u->Close();
  }
}

TEST(Schedule, ChecksOnceADayAndAnnouncesAnApplicableRelease) {
  UpdaterHome home;
  core::FakeClock clock;
  home.Serve(home.Feed("1.3.0", AssetJSON("https://h/d.tar.gz")));
  home.Change([&](core::Settings& s) {
    s.updates.auto_check = true;
    s.updates.last_check = clock.Now() - hours(1);
  });
  // on_available runs on the updater's thread, so the list needs a lock.
  std::mutex mu;
  std::vector<std::string> announced;
  auto options = home.MakeOptions();
  options.clock = &clock;
  options.on_available = [&](const CheckResult& r) {
    std::lock_guard lock(mu);
    announced.push_back(r.latest);
  };
  auto u = home.NewUpdater(options);
  u->Start(core::Context::Background());
  ASSERT_EQ(WaitArmed(*u, hours(23)), hours(23));

  clock.Advance(hours(23) - std::chrono::seconds(1));
  // Lets the timer work settle, so a count of 0 means that nothing was due and not that the test
  // looked too soon.
  ASSERT_TRUE(clock.Timers().WaitIdle(kWait));
  EXPECT_EQ(home.server->RequestCount("/feed.json"), 0u);

  const core::Time before = clock.Now();
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(home.server->WaitForRequests("/feed.json", 1, kWait));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return announced.size() == 1;
      },
      kWait));
  // The recorded time is the start of the check, exactly when the timer came due.
  EXPECT_EQ(home.settings->Get().updates.last_check,
            std::optional<core::Time>(before + std::chrono::seconds(1)));
  // The schedule arms again when it takes in the recorded time: time moved before that would be
  // measured from a check a day old.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return u->SettingsTaken() >= 1; }, kWait));
  EXPECT_EQ(WaitArmed(*u, hours(24)), hours(24));
  EXPECT_EQ(announced[0], "1.3.0");

  // A failing feed is not tried again before the next day either.
  ASSERT_TRUE(home.server->SetRoute({{"path", "/feed.json"}, {"status", 500}}));
  clock.Advance(hours(24));
  ASSERT_TRUE(home.server->WaitForRequests("/feed.json", 2, kWait));
  // The time is recorded for the failed fetch as well, so the next try is a day away.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return home.settings->Get().updates.last_check == clock.Now(); }, kWait));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return u->SettingsTaken() >= 2; }, kWait));
  EXPECT_EQ(WaitArmed(*u, hours(24)), hours(24));
  clock.Advance(hours(24) - std::chrono::seconds(1));
  ASSERT_TRUE(clock.Timers().WaitIdle(kWait));
  EXPECT_EQ(home.server->RequestCount("/feed.json"), 2u);
  u->Close();
  std::lock_guard lock(mu);
  // The failed check announced nothing, and since Close has joined the thread no late call can
  // follow.
  EXPECT_EQ(announced.size(), 1u);
}

TEST(Schedule, AFiredTimerWithAutoCheckOffStaysDisarmed) {
  UpdaterHome home;
  core::FakeClock clock;
  home.Serve(home.Feed("1.3.0", AssetJSON("https://h/d.tar.gz")));
  home.Change([&](core::Settings& s) { s.updates.auto_check = true; });
  auto options = home.MakeOptions();
  options.clock = &clock;
  auto u = home.NewUpdater(options);
  u->Start(core::Context::Background());
  ASSERT_EQ(WaitArmed(*u, minutes(2)), minutes(2));
  home.Change([&](core::Settings& s) { s.updates.auto_check = false; });
  // Waits until the schedule has taken the change in and stopped the timer; advancing sooner could
  // let it fire.
  ASSERT_EQ(WaitArmed(*u, std::nullopt), std::nullopt);
  clock.Advance(hours(48));
  ASSERT_TRUE(clock.Timers().WaitIdle(kWait));
  EXPECT_EQ(home.server->RequestCount("/feed.json"), 0u);
  u->Close();
}

TEST(Schedule, StartsOnceAndClosesAtAnyTime) {
  UpdaterHome home;
  auto closed_early = home.NewUpdater();
  closed_early->Close();
  closed_early->Start(core::Context::Background());  // after Close: nothing
  EXPECT_EQ(closed_early->ArmedDelay(), std::nullopt);
  closed_early->Close();

  core::FakeClock clock;
  home.Change([&](core::Settings& s) { s.updates.auto_check = true; });
  auto options = home.MakeOptions();
  options.clock = &clock;
  auto u = home.NewUpdater(options);
  u->Start(core::Context::Background());
  // Ignored by Start: assigning a second thread over a running one would end the program.
  u->Start(core::Context::Background());
  ASSERT_EQ(WaitArmed(*u, minutes(2)), minutes(2));
  u->Close();
  u->Close();
}

}  // namespace
}  // namespace dovrik::updater
