// Signing in over the remote listener (password login, pairing tokens, logout), the remote
// password, the pairing information, and the launch codes that stand in for the local token when
// a program opens the web interface on this machine.
//
// Thread-safety: any number of request threads at once; the session tables and the launch codes
// keep their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error_answers.h"
#include "api/launch_codes.h"
#include "api/local_token.h"
#include "api/remote_auth.h"
#include "api/route_list.h"
#include "apiutil/http.h"
#include "config/manager.h"
#include "core/clock.h"
#include "core/log.h"

namespace dovrik::api {

// What the pairing information shows of the remote listener.
struct RemoteState {
  bool listening = false;
  std::string fingerprint;
  std::string bind;
  int port = 0;
  std::string error;  // why the last start failed; empty when none did
};

class AuthRoutes {
 public:
  struct Deps {
    config::Manager& settings;
    AuthState& sessions;  // the remote listener's
    AuthState& browser;   // the browsers' on the local listener
    const LocalToken& token;
    // The remote listener's owner: applies the settings now, tells its state and the addresses
    // a device may reach it at, and stores a new password hash among its own changes.
    std::function<void()> apply_settings;
    std::function<RemoteState()> remote_state;
    std::function<std::vector<std::string>(const std::string& bind)> reachable_ips;
    std::function<core::Result<void>(const std::string& hash)> store_password_hash;
    std::function<std::string()> browser_origin;
    const core::Clock& clock;
    core::Logger log;
    const ErrorAnswers& errors;
  };
  explicit AuthRoutes(Deps deps);

  void Register(RouteList& routes);

 private:
  friend struct RemoteTesting;

  void HandleLogin(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleLogout(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleRemotePassword(apiutil::ResponseWriter& w, apiutil::Request& r);
  // The remote listener's state and addresses; with make, a new pairing token too.
  void HandlePairing(apiutil::ResponseWriter& w, apiutil::Request& r, bool make);
  void HandlePair(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleLaunchCode(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleLaunch(apiutil::ResponseWriter& w, apiutil::Request& r);
  void GrantSession(apiutil::ResponseWriter& w, apiutil::Request& r);
  void TooMany(apiutil::ResponseWriter& w, core::Duration retry_after);
  void Fail(apiutil::Request& r, apiutil::ResponseWriter& w, const core::Error& err) {
    deps_.errors.Fail(r, w, err);
  }

  Deps deps_;
  LaunchCodes launch_;
  std::function<core::Result<bool>(std::string_view, std::string_view)> verify_password_;
  // The owner of a request's connection; ErrNoPeerOwner when it cannot be told.
  std::function<core::Result<int64_t>(const apiutil::Access&)> peer_user_;
  int64_t uid_ = -1;  // the daemon's own account
};

}  // namespace dovrik::api
