#include "client/client.h"
#include "client/errors.h"

namespace dovrik::client {

core::Result<std::unique_ptr<EventStream>> Client::Events(const core::Context& /*ctx*/) {
  return core::Fail(core::Error::New("client: event subscription is not available yet"));
}

}  // namespace dovrik::client
