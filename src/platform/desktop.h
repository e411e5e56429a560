// Handing a local file to the desktop: opening it with its default application (xdg-open) and
// showing it selected in the file manager (the FileManager1 D-Bus interface of the session bus,
// else the parent folder opened). Programs are started from an argument list, never through a
// shell, in a session of their own so that they outlive the daemon's process group.
//
// Both calls block for at most DesktopOptions.wait; a program still running then is left to run
// (it is reaped by a later call). Safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace dovrik::platform {

struct DesktopOptions {
  std::string xdg_open;     // the opener's path; empty: "xdg-open" found on PATH
  std::string bus_address;  // the D-Bus address; empty: the session bus
  core::Duration wait = std::chrono::seconds(3);
};

// Opens path (absolute) with its default application. Refusals are validation errors on "path":
// "required", "invalid path" (a NUL), "must be an absolute path". No opener: the
// feature-not-available sentinel ("feature not available: xdg-open not found"); "start xdg-open:
// <cause>" when it cannot start; "xdg-open: exit status <n>" when it reports a failure.
[[nodiscard]] core::Result<void> OpenPath(const std::string& path, const DesktopOptions& options = {});

// Shows path (absolute) selected in the desktop's file manager when one answers on the bus, else
// opens its parent folder as OpenPath does. The refusals of OpenPath, and "invalid path" for a path
// holding a double quote, come before anything starts.
[[nodiscard]] core::Result<void> RevealPath(const std::string& path,
                                            const DesktopOptions& options = {});

}  // namespace dovrik::platform
