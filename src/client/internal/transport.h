// The HTTP/1.1 transport of a Client: a small pool of loopback connections and one exchange per
// call, with the body handed back open. Boost.Beast stays in transport.cc.
//
// Thread-safety: RoundTrip and CloseIdle may be called from any thread at once; the pool's mutex
// guards only the list of idle connections and is never held during I/O. A response body belongs
// to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "core/context.h"
#include "core/error.h"

namespace dovrik::client::internal {

struct HTTPRequest {
  std::string method;
  std::string hostname;  // what is dialled
  std::string port;
  std::string host_header;  // host[:port]
  std::string target;       // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;  // null: no body
};

struct HTTPResponse {
  int status = 0;
  std::unique_ptr<ResponseBody> body;  // reads under the request's context
};

class Transport {
 public:
  Transport();
  ~Transport();

  // Writes the request on an idle connection (once more on a fresh one when a reused connection
  // turns out closed before any answer) or a new one dialled with a 5 s time-out, and reads the
  // answer's head. The error is the cause only: the caller labels it.
  core::Result<HTTPResponse> RoundTrip(const core::Context& ctx, const HTTPRequest& request);
  void CloseIdle();

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace dovrik::client::internal
