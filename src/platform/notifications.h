// Desktop notifications through the notification service of the session bus
// (org.freedesktop.Notifications): one toast with the application name, a title and a body, no
// icon, no actions and the server's default expiry, silent or with the desktop's sound for an
// instant message.
//
// Keeps no state; safe from any thread. A call blocks for at most two bus timeouts (the server's
// capabilities, then the toast).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/dbus_call.h"

namespace dovrik::platform {

struct Toast {
  std::string app_name;
  // The icon theme name and the installed application entry (without ".desktop") that let the
  // notification server show the program's icon and group its notifications; empty: none sent.
  std::string icon;
  std::string desktop_entry;
  std::string title;
  std::string body;
  bool sound = false;
};

// Shows toast. A server that lists "body-markup" among its capabilities renders markup in bodies,
// so the body then goes with &, < and > escaped and shows as written. Errors: those of CallDBus
// ("org.freedesktop.Notifications.GetCapabilities: ..." when no service answers, ".Notify: ..."
// when the toast fails).
[[nodiscard]] core::Result<void> ShowToast(const Toast& toast, const BusTarget& bus = {});

// text with &, < and > as the entities the notification markup knows.
std::string EscapeBodyMarkup(std::string_view text);

}  // namespace dovrik::platform
