// The PROPFIND client of one WebDAV probe or run: one Depth request for five properties, answers
// to Basic, Bearer and Digest challenges, same-origin redirects followed here, refusals turned into
// task errors that say what to do, and the stat that reads the multistatus answer. Every request
// holds one per-host slot of the client factory until its body is closed.
//
// Thread-safety: a client belongs to the one thread of its probe or run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/contracts.h"
#include "core/credential.h"
#include "core/error.h"
#include "core/http.h"
#include "core/log.h"
#include "core/services.h"
#include "core/url.h"
#include "httpauth/digest.h"
#include "protocol/webdav/internal/multistatus.h"

namespace dovrik::webdav {

// The credential decision for one target.
struct AuthInfo {
  std::optional<core::Credential> cred;  // basic or bearer
  std::string host;                      // lower case, no port
  bool withheld = false;
  bool early = false;

  // "Bearer <secret>" or "Basic <base64 user:secret>".
  std::string Header() const;
  // Header() for a bearer credential, else "".
  std::string Token() const;
  // The URL's text; for a basic credential with its user and secret as user information.
  std::string DataURL(const core::URL& url) const;
};

// "the server does not support PROPFIND"
extern const core::Error ErrNoPropfind;

// The 184-byte PROPFIND body.
extern const std::string_view kPropfindBody;

class Client {
 public:
  // Errors: ClassifyNetError(failure, "connect") when the factory gives no client.
  static core::Result<std::unique_ptr<Client>> New(const core::Env& env, AuthInfo auth,
                                                   std::string_view proxy, std::string_view ua,
                                                   std::shared_ptr<core::Reporter> report,
                                                   core::Duration timeout);

  // The 207 answer with its body open and the URL that gave it, or ErrNoPropfind for 405/501.
  core::Result<std::pair<core::HTTPResponse, core::URL>> Propfind(const core::Context& ctx,
                                                                 const core::URL& url,
                                                                 std::string_view depth,
                                                                 std::string_view op);
  // What stands at url (none when the server has no PROPFIND) and the URL that answered.
  core::Result<std::pair<std::optional<Resource>, core::URL>> Stat(const core::Context& ctx,
                                                                   const core::URL& url,
                                                                   std::string_view op);

  void Logf(core::Level level, std::string_view message, const core::StringMap& attrs) const;
  const AuthInfo& auth() const { return auth_; }
  const core::Env& env() const { return env_; }

 private:
  Client() = default;
  core::Result<core::HTTPResponse> Send(const core::Context& ctx, const core::URL& url,
                                        std::string_view depth, std::string_view op);
  void Authorize(core::HTTPRequest& req);
  bool Challenged(const core::HTTPResponse& resp);
  bool Unchallenged(const core::HTTPResponse& resp);
  core::Error StatusError(core::HTTPResponse& resp, std::string_view op);

  core::Env env_;
  std::shared_ptr<core::HTTPClient> http_;
  AuthInfo auth_;
  std::string ua_;
  std::shared_ptr<core::Reporter> report_;
  core::Duration timeout_{0};
  bool presented_ = false;
  std::unique_ptr<httpauth::DigestSession> digest_;
  uint64_t gen_ = 0;
  std::string unanswered_;
};

// Same host (with port, ignoring case) and scheme, or http to https.
bool SameOrigin(const core::URL& first, const core::URL& next);

}  // namespace dovrik::webdav
