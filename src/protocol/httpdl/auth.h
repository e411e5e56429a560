// Source authentication: which credential a source may send, where, and when (from the first
// request or after a challenge), the Digest session of a source, and why a refusal stayed
// unanswered. AuthState belongs to one Source and guards itself; an AuthStamp travels with one
// request (in HTTPRequest::tag) through the client's redirects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/credential.h"
#include "core/error.h"
#include "core/http.h"
#include "core/url.h"

namespace dovrik::httpdl {

struct Source;

// Ends a source's authentication turn; safe to call once.
using LeaveFunc = std::function<void()>;

class AuthState {
 public:
  // Fills a new source's state with the credential it starts with (nothing without one).
  void Give(std::optional<core::Credential> cred, bool hint, const core::URL& url);
  // Waits for the source's turn while a Digest exchange is in progress; fails only with ctx's
  // error. The leave function is called when the answer arrived or the request failed.
  core::Result<LeaveFunc> Enter(const core::Context& ctx);
  // Tells the state about every answer received.
  void Answered(const core::HTTPResponse& resp);
  // Why the last refusal stayed unanswered, or "".
  std::string Refusal() const;

 private:
  mutable std::mutex mu_;
};

// The authentication facts of one request, attached by Requester::Build.
struct AuthStamp {
  Source* src = nullptr;
  bool copied = false;  // Authorization was set on the first request
  bool sent = false;    // the request as finally sent carries our Authorization
  uint64_t gen = 0;     // Digest generation of that header; 0 for Basic, Bearer or none

  // Marks the header of Build as set on the first request and sent.
  void Authorized(uint64_t generation);
};

// The stamp a request carries, or null.
std::shared_ptr<AuthStamp> StampOf(const core::HTTPRequest& req);

}  // namespace dovrik::httpdl
