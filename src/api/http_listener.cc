// The listener's factory. Includes Boost.Beast (like http_conn.cc and websocket_conn.cc).
#include "api/internal/beast_listener.h"
#include "api/internal/http_listener.h"

namespace dovrik::api {

const core::Error ErrServerClosed = core::Error::New("api: server closed");

// Binds before handing the listener out, so the caller gets a bound one or Bind's error. On
// failure the unique_ptr destroys the listener on return. Accepting connections is left to a later
// Serve.
core::Result<std::unique_ptr<HTTPListener>> HTTPListener::Listen(const std::string& host, int port,
                                                                 ListenerOptions options) {
  auto listener = std::make_unique<beastio::BeastListener>(std::move(options));
  if (auto bound = listener->Bind(host, port); !bound) return core::Fail(bound.error());
  return std::unique_ptr<HTTPListener>(std::move(listener));
}

}  // namespace dovrik::api
