// Power plans run against stand-ins only: logind is python-dbusmock's template on a private bus
// handed over as the system bus, and the programs are scripts on a search path of their own. No
// step here can reach the machine's real power calls.
#include "desktop/power.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "desktop/internal/desktop_testing.h"
#include "platform/desktop.h"
#include "support/dbus_mock.h"

namespace dovrik::desktop {
namespace {

TEST(PowerPlan, StepsPerActionAndRefusals) {
  struct Row {
    const char* name;
    std::string action;
    std::vector<std::string> steps;
    std::string error;
  } rows[] = {
      {"sleep", "sleep", {"org.freedesktop.login1.Manager.Suspend(interactive=false)"}, ""},
      {"hibernate",
       "hibernate",
       {"org.freedesktop.login1.Manager.Hibernate(interactive=false)", "systemctl hibernate"},
       ""},
      {"shutdown", "shutdown", {"shutdown -h now"}, ""},
      {"quit",
       "quit",
       {},
       "action: \"quit\" is handled by Dovrik itself, not by the operating system"},
      {"capital letter", "Sleep", {}, "action: unknown power action \"Sleep\""},
      {"empty", "", {}, "action: unknown power action \"\""},
      {"other", "reboot\n", {}, "action: unknown power action \"reboot\\n\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto plan = PowerPlan(row.action);
    EXPECT_EQ(core::ErrorText(plan), row.error);
    if (!plan) {
      EXPECT_TRUE(core::As<core::ValidationError>(plan.error()));
      continue;
    }
    std::vector<std::string> steps;
    for (const PowerStep& step : *plan) steps.push_back(step.String());
    EXPECT_EQ(steps, row.steps);
  }
}

class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = testsupport::TestBus::Start(programs_.Path(""));
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
  }

  // The runner searches only the stand-ins' folder; suspend goes to the private bus.
  core::Result<void> Do(const std::string& action) {
    auto plan = PowerPlan(action);
    if (!plan) return core::Fail(plan.error());
    PowerRunner power{.runner = &runner_, .suspend = [this](bool hibernate) {
                        return platform::LogindSuspend(
                            hibernate, {.bus = platform::Bus::kSystem, .address = bus_->Address()});
                      }};
    return power.Do(core::Context::Background(), action, *plan);
  }

  FakePrograms programs_;
  ExecRunner runner_{programs_.Bin()};
  std::unique_ptr<testsupport::TestBus> bus_;
};

TEST_F(PowerTest, LogindAnswersSleepAndHibernate) {
  const std::string log = programs_.Path("logind.log");
  ASSERT_TRUE(bus_->Mock("org.freedesktop.login1", true, {"-t", "logind"}, log));
  programs_.Add("systemctl", 0);
  ASSERT_TRUE(Do("sleep"));
  ASSERT_TRUE(Do("hibernate"));
  EXPECT_EQ(testsupport::MockCalls(log),
            (std::vector<std::string>{"Suspend False", "Hibernate False"}));
  EXPECT_TRUE(programs_.Calls().empty());
}

TEST_F(PowerTest, WithoutLogindTheProgramsServeAndEveryFailureIsListed) {
  // No logind on the bus: its steps fail for real.
  const std::string no_logind =
      "org.freedesktop.login1.Manager.Hibernate(interactive=false): "
      "org.freedesktop.login1.Manager.Hibernate: GDBus.Error:org.freedesktop.DBus.Error."
      "ServiceUnknown: ";
  programs_.Add("systemctl", 0);
  ASSERT_TRUE(Do("hibernate"));
  EXPECT_EQ(programs_.Calls(), std::vector<std::string>{"systemctl hibernate"});

  programs_.Add("systemctl", 1);
  auto both = Do("hibernate");
  ASSERT_FALSE(both);
  std::string text = both.error().Message();
  EXPECT_TRUE(text.starts_with("power action hibernate failed: " + no_logind)) << text;
  EXPECT_TRUE(text.ends_with("\nsystemctl hibernate: systemctl exited with status 1: ")) << text;

  auto sleep = Do("sleep");
  ASSERT_FALSE(sleep);
  EXPECT_TRUE(sleep.error().Message().starts_with(
      "power action sleep failed: org.freedesktop.login1.Manager.Suspend(interactive=false): "))
      << sleep.error().Message();
  EXPECT_EQ(sleep.error().Message().find('\n'), std::string::npos);

  EXPECT_EQ(core::ErrorText(Do("shutdown")),
            "power action shutdown failed: shutdown: not installed");
  programs_.Add("shutdown", 0);
  ASSERT_TRUE(Do("shutdown"));
  EXPECT_EQ(programs_.Calls().back(), "shutdown -h now");
}

}  // namespace
}  // namespace dovrik::desktop
