// Toasts against python-dbusmock's notification service on a private bus: what Notify carries,
// with and without a server that renders body markup, and the error when no service answers.
#include "platform/notifications.h"

#include <gtest/gtest.h>

#include "platform/scoped_temp_dir.h"
#include "support/dbus_mock.h"

namespace dovrik::platform {
namespace {

// Each test starts its own bus and runs the mock service only if it calls Serve, so a test without
// that call meets a bus where nobody answers.
class ToastBus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = testsupport::TestBus::Start(tmp_.Path());
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
  }
  // The notification service, listing capabilities (empty: the template's own, body-markup among
  // them).
  void Serve(const std::string& capabilities) {
    std::vector<std::string> args{"-t", "notification_daemon"};
    if (!capabilities.empty()) {
      // The parameter is JSON with capabilities pasted in as it stands, so the string must hold no
      // quote or backslash; "body" gives {"capabilities": "body"}.
      args.insert(args.end(), {"-p", R"({"capabilities": ")" + capabilities + R"("})"});
    }
    ASSERT_TRUE(bus_->Mock("org.freedesktop.Notifications", false, args, log_));
  }
  std::vector<std::string> Notifies() const {
    std::vector<std::string> calls;
    for (const std::string& c : testsupport::MockCalls(log_)) {
      // The space after the name ends the match there, and the capabilities query that comes
      // before each toast is left out.
      if (c.starts_with("Notify ")) calls.push_back(c);
    }
    return calls;
  }

  // The order of the members matters: log_ is built from tmp_, and bus_ is destroyed before the
  // folder it was started with.
  ScopedTempDir tmp_{"dovrik-toast"};
  std::string log_ = tmp_.Path("notify.log");
  std::unique_ptr<testsupport::TestBus> bus_;
};

TEST_F(ToastBus, AMarkupServerGetsTheBodyEscaped) {
  Serve("");
  ASSERT_TRUE(ShowToast(
      {.app_name = "Dovrik", .title = "Download complete", .body = "<b>x</b> & <a href=\"y\">"},
      {.address = bus_->Address()}));
  // The 0 replaces no earlier toast, [] is the empty action list and -1 leaves the expiry to the
  // server. The quotes around y stay, since only three characters are escaped.
  EXPECT_EQ(Notifies(),
            (std::vector<std::string>{R"(Notify "Dovrik" 0 "" "Download complete" )"
                                      R"("&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href="y"&gt;" [] )"
                                      R"({"suppress-sound": True} -1)"}));
}

TEST_F(ToastBus, APlainServerGetsTheBodyAsItIsAndTheSound) {
  // This list lacks body-markup, so the tags must arrive unescaped.
  Serve("body body-hyperlinks");
  ASSERT_TRUE(ShowToast({.app_name = "Dovrik", .title = "T", .body = "<b>x</b>", .sound = true},
                        {.address = bus_->Address()}));
  EXPECT_EQ(
      Notifies(),
      (std::vector<std::string>{
          R"(Notify "Dovrik" 0 "" "T" "<b>x</b>" [] {"sound-name": "message-new-instant"} -1)"}));
}

TEST_F(ToastBus, TheIconAndTheDesktopEntryGoWithTheToast) {
  Serve("");
  ASSERT_TRUE(ShowToast(
      {.app_name = "Dovrik", .icon = "dovrik", .desktop_entry = "dovrik", .title = "T", .body = "b"},
      {.address = bus_->Address()}));
  // The comparison is on text, so it fixes the order of the hints too.
  EXPECT_EQ(Notifies(), (std::vector<std::string>{
                            R"(Notify "Dovrik" 0 "dovrik" "T" "b" [] )"
                            R"({"suppress-sound": True, "desktop-entry": "dovrik"} -1)"}));
}

TEST_F(ToastBus, NoServiceIsAnError) {
  // With no Serve before it, the capabilities query is the first call to fail, and its name leads
  // the message.
  auto shown = ShowToast({.app_name = "Dovrik", .title = "T"}, {.address = bus_->Address()});
  ASSERT_FALSE(shown);
  EXPECT_TRUE(
      shown.error().Message().starts_with("org.freedesktop.Notifications.GetCapabilities: "))
      << shown.error().Message();
}

}  // namespace
}  // namespace dovrik::platform
