// The desktop's own services that take no program start: showing an item selected in the file
// manager (the org.freedesktop.FileManager1 interface of the session bus) and asking logind to
// suspend or hibernate the machine (the system bus). The plans that try these and the opener
// programs in turn live with their callers; these are single steps with no fallback.
//
// Keeps no state; safe from any thread. Each call blocks for at most its bus timeout.
#pragma once

#include <string>

#include "core/error.h"
#include "platform/dbus_call.h"

namespace dovrik::platform {

// Asks the file manager to show path (absolute) selected in its folder's window: ShowItems with the
// item's file URI. Errors: those of CallDBus ("org.freedesktop.FileManager1.ShowItems: ..." when no
// file manager answers); "<path>: <cause>" when the path has no URI form.
[[nodiscard]] core::Result<void> ShowItems(const std::string& path, const BusTarget& bus = {});

// The logind call that suspends (hibernate false) or hibernates the machine, not interactive (no
// authorisation dialog): Manager.Suspend or Manager.Hibernate with false. Errors: those of CallDBus
// on the system bus (or bus.address).
[[nodiscard]] core::Result<void> LogindSuspend(bool hibernate,
                                               const BusTarget& bus = {.bus = Bus::kSystem});

// "org.freedesktop.login1.Manager.Suspend" or "...Hibernate": the call LogindSuspend makes.
std::string LogindSuspendCall(bool hibernate);

}  // namespace dovrik::platform
