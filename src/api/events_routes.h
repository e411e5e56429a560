// The event stream route (GET /api/v1/events): a WebSocket per client carrying the engine's
// events through the stream's view (events_stream.h), its replies to client messages and a ping
// every 30 seconds; a stream of the local token ends when the token is rotated, one of a remote
// session when that session ends. At most kMaxEventStreams at once, kMaxRemoteEventStreams of
// them remote; none once the server closes.
//
// Thread-safety: every stream runs on its connection's thread; the count of open streams is
// guarded by mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/error_answers.h"
#include "api/route_list.h"
#include "apiutil/http.h"
#include "config/manager.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/manager.h"

namespace dovrik::api {

class ServerRequest;
class WebSocketConn;
struct StreamSessionWatch;

class EventRoutes {
 public:
  struct Deps {
    core::Manager& manager;
    config::Manager& settings;
    std::string version;
    // Parent of the loopback listener's streams: ended by the server's shutdown.
    core::Context streams;
    // The signal a rotation of the local token ends, then replaces.
    std::function<core::Context()> token_rotations;
    std::shared_ptr<const StreamSessionWatch> sessions;  // null: no remote sessions
    const core::Clock& clock;
    core::Logger log;
    const ErrorAnswers& errors;
  };
  explicit EventRoutes(Deps deps) : deps_(std::move(deps)) {}

  void Register(RouteList& routes);
  // No stream opens any more.
  void Close();
  // Waits until every open stream gave its slot back.
  void WaitIdle();

 private:
  friend struct ServerTesting;

  void HandleEvents(apiutil::ResponseWriter& w, apiutil::Request& r);
  bool AcquireStream(bool remote);
  void ReleaseStream(bool remote);
  core::Context StreamContext(const ServerRequest& request) const;
  // Serves the stream of an accepted connection from sub, which it ends.
  void ServeEventStream(WebSocketConn& conn, core::Subscription sub,
                        const core::Context& listener_streams, const apiutil::Access& access);

  Deps deps_;
  core::Duration ping_period_ = std::chrono::seconds(30);  // set before serving
  std::atomic<int32_t> active_{0};                         // open streams
  std::mutex mu_;                                          // guards the members below
  std::condition_variable ended_;                          // a stream gave its slot back
  int remote_ = 0;                                         // open through the remote listener
  bool closed_ = false;
};

}  // namespace dovrik::api
