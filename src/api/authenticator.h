// Who is calling: the local token on the loopback listener, a browser's session at the browser's
// host, a remote session on the remote listener; the 401 answer (with a Bearer challenge, and a
// "token_rotated" error for a token replaced lately) for anyone else.
//
// Thread-safety: keeps no state of its own; any number of request threads at once.
#pragma once

#include "api/browser_host.h"
#include "api/error_answers.h"
#include "api/internal/exchange.h"
#include "api/local_token.h"
#include "api/remote_auth.h"
#include "api/route_list.h"
#include "apiutil/http.h"
#include "config/paths.h"

namespace dovrik::api {

struct AccessResult {
  apiutil::Access access;
  bool ok = false;
};

class Authenticator {
 public:
  struct Deps {
    AuthState& sessions;  // the remote listener's
    AuthState& browser;   // the browsers' on the local listener
    const LocalToken& token;
    const BrowserHost& browser_host;
    const config::Paths& paths;  // the token file the rotation answer names
    const ErrorAnswers& errors;
  };
  explicit Authenticator(Deps deps) : deps_(deps) {}

  // The caller's access for route (null: a path no route serves); not ok once the refusal is
  // written.
  AccessResult Authenticate(ServerRequest& request, ServerResponse& response, bool remote,
                            const Route* route) const;

 private:
  Deps deps_;
};

}  // namespace dovrik::api
