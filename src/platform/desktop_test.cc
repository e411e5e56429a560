// The desktop's bus services against python-dbusmock stand-ins on private buses: the file manager
// on one, logind on another given as the system bus, so no test reaches the machine's own.
#include "platform/desktop.h"

#include <gtest/gtest.h>

#include "platform/scoped_temp_dir.h"
#include "support/child_process.h"
#include "support/dbus_mock.h"

namespace dovrik::platform {
namespace {

// Each test gets a bus of its own. A failed assertion in SetUp skips the test body, so bus_ is set
// wherever a test uses it.
class DesktopBus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = testsupport::TestBus::Start(tmp_.Path());
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
  }
  // With an address given, kind no longer selects the bus; it only decides which name a connection
  // error carries.
  BusTarget Target(Bus kind = Bus::kSession) const {
    return {.bus = kind, .address = bus_->Address()};
  }

  // Declared before bus_ and so destroyed after it: the folder outlasts the bus that was started
  // in it.
  ScopedTempDir tmp_{"dovrik-desktop"};
  std::unique_ptr<testsupport::TestBus> bus_;
};

TEST_F(DesktopBus, ShowItemsSendsTheItemsURI) {
  const std::string log = tmp_.Path("fm.log");
  ASSERT_TRUE(bus_->Mock("org.freedesktop.FileManager1", false,
                         {"-t", testsupport::SupportFile("dbusmock_file_manager.py")}, log));
  ASSERT_TRUE(ShowItems("/tmp/a b/ü#1.txt", Target()));
  // The space becomes %20, the two UTF-8 bytes of ü become %C3%BC, and # becomes %23, as a bare #
  // would start a URI fragment.
  EXPECT_EQ(testsupport::MockCalls(log),
            (std::vector<std::string>{"ShowItems [\"file:///tmp/a%20b/%C3%BC%231.txt\"] \"\""}));
}

TEST_F(DesktopBus, NoOwnerAndNoBusAreReported) {
  // The bus is running but no mock was started, so the call itself fails, not the connection.
  auto none = ShowItems("/tmp/x", Target());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("org.freedesktop.FileManager1.ShowItems: "))
      << none.error().Message();
  auto no_bus =
      LogindSuspend(false, {.bus = Bus::kSystem, .address = "unix:path=" + tmp_.Path("no-bus")});
  ASSERT_FALSE(no_bus);
  EXPECT_TRUE(no_bus.error().Message().starts_with("connect to the system bus: "))
      << no_bus.error().Message();
  // A relative path has no file URI, so the error starts with the path and not with a bus name.
  auto relative = ShowItems("a.txt", Target());
  EXPECT_TRUE(relative.error().Message().starts_with("a.txt: ")) << relative.error().Message();
}

TEST_F(DesktopBus, LogindGetsSuspendOrHibernateWithoutInteraction) {
  const std::string log = tmp_.Path("logind.log");
  ASSERT_TRUE(bus_->Mock("org.freedesktop.login1", true, {"-t", "logind"}, log));
  ASSERT_TRUE(LogindSuspend(false, Target(Bus::kSystem)));
  ASSERT_TRUE(LogindSuspend(true, Target(Bus::kSystem)));
  // The False after each name is the interactive argument, which stays the same for both methods.
  EXPECT_EQ(testsupport::MockCalls(log),
            (std::vector<std::string>{"Suspend False", "Hibernate False"}));
  EXPECT_EQ(LogindSuspendCall(true), "org.freedesktop.login1.Manager.Hibernate");
}

}  // namespace
}  // namespace dovrik::platform
