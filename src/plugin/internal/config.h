// The tunables shared by the plugin host, its instances and the plugin roles, with their fixed
// values; tests shorten them through HostOptions::config.
#pragma once

#include <chrono>

#include "core/clock.h"

namespace dovrik::plugin {

struct Config {
  core::Duration init_timeout = std::chrono::seconds(15);
  core::Duration resolve_timeout = std::chrono::seconds(15);
  core::Duration postprocess_timeout = std::chrono::minutes(5);
  core::Duration shutdown_grace = std::chrono::seconds(3);
  core::Duration cancel_grace = std::chrono::seconds(10);
  core::Duration backoff_base = std::chrono::seconds(1);
  core::Duration crash_window = std::chrono::minutes(10);
  int max_restarts = 3;
  int notify_per_minute = 10;
  // How long a process's output is read after its exit, twice, before the readers give up.
  core::Duration output_grace = std::chrono::seconds(2);
};

}  // namespace dovrik::plugin
