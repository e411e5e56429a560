// What every route of a Client goes through: the base URL, the token and the client's name set at
// New, and the calls that build a request, send it on the client's pool and decode the answer or
// turn it into the error shapes of client/errors.h. One per Client, owned by it and handed to each
// route group at construction; immutable after New, so as safe to share as the Client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/url.h"

namespace dovrik::client::internal {

class Transport;

struct Response {
  int status = 0;
  std::unique_ptr<ResponseBody> body;
};

struct CallArgs {
  std::string_view method;
  std::string_view path;
  const Query* query = nullptr;
  const std::string* body = nullptr;  // null: no body
  std::string_view content_type;      // empty: application/json; charset=utf-8
  bool no_auth = false;
  std::string_view accept;  // empty: application/json
};

// The URL a request goes to, parsed from url (APIURL's or EventsURL's), which must have the given
// scheme ("http", "ws").
core::Result<core::URL> RequestURL(const core::Result<std::string>& url, std::string_view scheme);

class Caller {
 public:
  // base_err: why base is not usable; every call then fails with it before sending.
  Caller(std::string base, core::Error base_err, std::string token, ClientOptions options);
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  const std::string& BaseURL() const { return base_; }
  const std::string& Token() const { return token_; }
  const std::string& Name() const { return options_.name; }
  // The URL of an API path ("/tasks") with its query, or the base error.
  core::Result<std::string> APIURL(std::string_view path, const Query& query = {}) const;
  void CloseIdle();

  // The answer's head and its body, open; an answer outside 200 to 299 is read and made an
  // APIError.
  core::Result<Response> Send(const core::Context& ctx, const CallArgs& args);
  // Send, then the answer decoded into out (when not null and the status is not 204), else drained.
  core::Result<void> Call(const core::Context& ctx, core::Json* out, const CallArgs& args);
  core::Result<void> CallJSON(const core::Context& ctx, std::string_view method,
                              std::string_view path, const Query* query, const RequestValue& in,
                              core::Json* out);
  // CallJSON with the answer decoded as Out (a null answer gives Out{}).
  template <class Out>
  core::Result<Out> CallFor(const core::Context& ctx, std::string_view method,
                            std::string_view path, const Query* query, const RequestValue& in);
  // POST <prefix><escaped id>/<action> without a body.
  core::Result<void> IDAction(const core::Context& ctx, std::string_view prefix,
                              std::string_view id, std::string_view action);

 private:
  const std::string base_;
  const core::Error base_err_;
  const std::string token_;
  const ClientOptions options_;
  std::unique_ptr<Transport> transport_;
};

template <class Out>
core::Result<Out> Caller::CallFor(const core::Context& ctx, std::string_view method,
                                  std::string_view path, const Query* query,
                                  const RequestValue& in) {
  core::Json answer;
  if (auto done = CallJSON(ctx, method, path, query, in, &answer); !done) {
    return core::Fail(done.error());
  }
  if (answer.is_null()) return Out{};
  auto decoded = core::FromJson<Out>(answer);
  if (!decoded) {
    return core::Fail(core::Errorf("dovrik api: {} /api/v1{}: invalid JSON response: {}", method,
                                   path, decoded.error()));
  }
  return decoded;
}

}  // namespace dovrik::client::internal
