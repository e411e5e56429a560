// The registration of the desktop application, a separate program: desktop.json in the
// configuration folder, written and removed by that application, read here only. The notifier
// asks whether the application runs, so that it does not show what the application shows itself.
// Keeps no state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "config/paths.h"
#include "core/error.h"

namespace dovrik::desktop {

// The most of desktop.json that is read; a larger file is refused.
inline constexpr int64_t kDesktopInfoLimit = 65'536;

struct DesktopInfo {
  std::string executable;  // the application's executable
  int64_t pid = 0;         // its process id while it runs

  template <class V>
  void Fields(V& v) {
    v("executable", executable);
    v("pid", pid, core::kOmitEmpty);
  }
};

// desktop.json of paths' configuration folder, decoded leniently (unknown members ignored).
// Errors: those of platform::ReadBounded; "invalid desktop.json: <cause>" when it is no JSON
// object or a member has the wrong type.
[[nodiscard]] core::Result<DesktopInfo> ReadDesktopInfo(const config::Paths& paths);

// Whether the registered application runs: its pid is above zero and names a live process (one
// of another user counts). False when desktop.json cannot be read or decoded.
bool DesktopRunning(const config::Paths& paths);

}  // namespace dovrik::desktop
