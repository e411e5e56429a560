// One method call over D-Bus (GLib's GDBus) on a private connection: the file manager's ShowItems,
// logind's power calls, the notification service. A private connection per call, because GLib's
// shared bus connection keeps the first address it saw for the life of the process, while the bus
// address may change (tests, a restarted session). The session and system buses are found through
// DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS as GLib reads them, else their defaults.
//
// Keeps no state; safe from any thread. The call blocks its caller for at most the timeout (plus
// the connection set-up, which a listening bus answers at once).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"

extern "C" {
typedef struct _GVariant GVariant;
}

namespace dovrik::platform {

enum class Bus { kSession, kSystem };

// Which bus a call goes to: address when set, else the bus named by bus.
struct BusTarget {
  Bus bus = Bus::kSession;
  std::string address;
  core::Duration timeout = std::chrono::seconds(3);
};

struct DBusMethod {
  std::string destination;  // the bus name, "org.freedesktop.login1"
  std::string path;         // the object, "/org/freedesktop/login1"
  std::string interface;    // "org.freedesktop.login1.Manager"
  std::string method;       // "Suspend"
};

struct VariantUnref {
  void operator()(GVariant* v) const;
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Calls method with params (a tuple GVariant; a floating reference is taken over; null: no
// arguments) and returns the reply tuple. Errors: "connect to the <session|system> bus: <cause>"
// when no bus answers at the address; "<interface>.<method>: <cause>" with GLib's text of the
// failure (an error reply of the service, no owner of the name, the timeout).
[[nodiscard]] core::Result<VariantPtr> CallDBus(const BusTarget& target, const DBusMethod& method,
                                                GVariant* params);

}  // namespace dovrik::platform
