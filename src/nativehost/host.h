// The engine of dovrik-native-host: reads frames from the browser, runs each request's handler on a
// thread of its own under limits (8 handlers at once, 64 accepted requests, 32 MiB of bodies in
// flight, 120 s per request), answers every request with one frame, owns the one API client all
// handlers share and forwards the daemon's events after "subscribe". Run returns when the input
// ends (after a 30 s drain of running requests) or when its context ends (at once).
//
// Standard output belongs to the frame writer alone; nothing else may write to the Writer given
// to Run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/client.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "nativehost/framing.h"

namespace dovrik::nativehost {

using ClientPtr = std::shared_ptr<client::Client>;
using ConnectFunc = std::function<core::Result<ClientPtr>(const core::Context&)>;
// Opens the interface: view and target, through client when given (else the desktop application).
using OpenUIFunc = std::function<core::Result<void>(
    const core::Context&, client::Client*, std::string_view view, std::string_view target)>;
// Opens the daemon's event stream through cli.
using OpenEventsFunc = std::function<core::Result<std::unique_ptr<client::EventStream>>(
    const core::Context&, client::Client& cli)>;

struct Options {
  std::optional<config::Paths> paths;
  ConnectFunc connect;   // may start the daemon; default EnsureDaemon
  ConnectFunc discover;  // never starts one; default Discover
  std::string daemon_exe;
  core::Duration start_timeout{};  // 8 s
  OpenUIFunc open_ui;
  OpenEventsFunc open_events;  // default Client::Events
  core::Logger logger;         // default: discards every record
  std::string version;
  int max_concurrent = 0;             // 8
  core::Duration request_timeout{};   // 120 s
  core::Duration shutdown_timeout{};  // 30 s
  core::Duration progress_every{};    // 1 s
  core::Duration reconnect_min{};     // 0.5 s
  core::Duration reconnect_max{};     // 30 s
  const core::Clock* clock = nullptr;
};

// Serves the browser on in/out until the input ends (no error) or ctx ends (its error). Errors:
// "nativehost: read: <cause>" for a failing input, the context's error.
[[nodiscard]] core::Result<void> Run(const core::Context& ctx, Reader& in, Writer& out,
                                     Options options);

}  // namespace dovrik::nativehost
