// Whether a daemon answers: daemon.json names a live process and its loopback API answers the
// public health route. Used by the background start; no token is sent. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "config/instance.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/error.h"

namespace dovrik::daemon {

inline constexpr core::Duration kHealthTimeout = std::chrono::seconds(2);

struct HealthAnswer {
  std::string status;
  std::string version;
};

// GET http://127.0.0.1:<port>/api/v1/health within timeout, never through a proxy. Errors: the
// transfer's failure, "health: HTTP <status>", "health: invalid answer".
[[nodiscard]] core::Result<HealthAnswer> CheckHealth(int64_t port,
                                                     core::Duration timeout = kHealthTimeout);

struct RunningDaemon {
  config::DaemonInfo info;  // from daemon.json; all zero when there is none
  bool answers = false;
  HealthAnswer health;
};

// daemon.json's daemon (DiscoverDaemon) and whether it answers the health route.
RunningDaemon FindRunningDaemon(const config::Paths& paths);

}  // namespace dovrik::daemon
