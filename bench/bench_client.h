// The media fetch client of the bench tools: default settings, no proxy, no per-host cap, two
// retries.
#pragma once

#include <memory>

#include "core/settings.h"
#include "media/fetch/client.h"
#include "netx/factory.h"

namespace dovrik::bench {

inline core::Result<std::shared_ptr<media::fetch::Client>> MediaClient() {
  auto settings = std::make_shared<core::Settings>(core::DefaultSettings(""));
  settings->network.proxy.mode = "none";
  settings->downloads.max_connections_per_host = 0;
  auto factory = netx::NewFactory({.settings = [settings] { return settings; },
                                   .version = "bench",
                                   .load_system_proxy = netx::NoSystemProxy});
  return media::fetch::Client::New({.factory = factory, .max_retries = 2});
}

}  // namespace dovrik::bench
