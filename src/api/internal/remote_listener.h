// One running remote listener: the HTTPS server of the remote handler chain, its settings, its
// bound port and certificate fingerprint, and the thread of its serve loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/internal/http_listener.h"
#include "api/server.h"
#include "core/context.h"

namespace dovrik::api {

struct RemoteListener {
  RemoteConfig cfg;
  std::unique_ptr<HTTPListener> srv;
  int port = 0;
  std::string fingerprint;
  core::Context streams = core::Context::Background();  // ends when this listener stops
  core::CancelFunc stop_streams;
  core::CancelFunc cancel;  // of its connections' base context
  std::jthread serve;       // the serve loop; joined by StopRemote
};

// The machine's usable addresses: of interfaces that are up and not loopback, IPv4 addresses and
// global IPv6 ones, each family sorted by text, IPv4 first.
std::vector<std::string> LanAddresses();
// The machine's host name, when it can be read.
std::optional<std::string> MachineHostName();

}  // namespace dovrik::api
