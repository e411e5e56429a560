// One HTTP request on a host's connection slot, the frame every metadata and document fetch
// shares: the slot is taken first, the request built and sent under it, a transport failure
// classified for the caller's operation and host with its text redacted, and the slot given back
// when the answer's body is closed (or at once when nothing came back). The whole-answer reader
// beside it drains a refused answer before its status error and bounds what it keeps.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/services.h"

namespace dovrik::netx {

// Built once the slot is held, so that a signature's time or a nonce is not spent waiting for it.
// A failure here gives the slot back and is returned unchanged.
using RequestBuilder = std::function<core::Result<core::HTTPRequest>()>;

struct SlotRequest {
  std::string host;  // whose slot is taken, and the host of the errors
  std::string op;    // the operation of the errors
  // A failure under a context that has ended is that context's own error, not a classified one;
  // a caller that must always hand on a task error turns it off.
  bool context_error = true;
};

// The answer of build's request through client, its body holding the slot of how.host until it is
// closed.
core::Result<core::HTTPResponse> SendOnSlot(const core::Context& ctx,
                                            core::HTTPClientFactory& factory,
                                            const core::HTTPClient& client, const SlotRequest& how,
                                            const RequestBuilder& build);

// Reads what is left of a body, up to 64 KiB, so that a small refusal leaves its connection
// reusable; then closes it.
void DrainBody(core::HTTPBody& body);

struct WholeAnswer {
  size_t max_bytes = 0;
  // The failure of an answer longer than max_bytes, whether announced or found while reading.
  std::function<core::Error()> too_large;
  std::string read_op;       // the operation of a failed read
  size_t piece = 64 * 1024;  // the most one read takes, and so one call of took
  // Each piece once read, before it is kept (a rate limiter's wait); a failure ends the fetch.
  std::function<core::Result<void>(size_t)> took;
};

// The body of a 200 answer, whole and closed. Any other status drains the body and fails with
// its status error for how.host; a failed read is classified like a failed send.
core::Result<std::string> ReadWhole(const core::Context& ctx, core::HTTPResponse& resp,
                                    const SlotRequest& how, const WholeAnswer& limit);

}  // namespace dovrik::netx
