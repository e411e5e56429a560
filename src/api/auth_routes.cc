/*
 * Answers the requests that sign a caller in or out, set the remote password, or show how a device
 * can connect. Login and pairing take the same path: they open an attempt for the caller's
 * address, check the credential, settle the attempt and end in GrantSession. Launching takes two
 * requests: HandleLaunchCode files a code together with the local token, and HandleLaunch trades
 * that code for a browser session. Remote sessions and browser sessions live in separate tables,
 * so a token from one is not found in the other.
 */
#include "api/auth_routes.h"

#include <unistd.h>

#include <cmath>

#include "api/decode.h"
#include "api/internal/exchange.h"
#include "api/request_checks.h"
#include "apiutil/answer.h"
#include "core/errors.h"
#include "core/text.h"
#include "platform/peer_owner.h"
#include "security/password.h"

namespace dovrik::api {

namespace {

// The upper bound counts bytes and the lower one counts characters. Login and HandleRemotePassword
// share the upper bound, so a password that could be set can also be presented. Raising it also
// raises how much text a login without a token can send to the hash.
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMinPasswordChars = 10;
// A longer pairing token is refused without looking it up.
constexpr size_t kMaxPairingTokenBytes = 512;

// Read by both login and the setting of the password. Both decode strictly, so a member not named
// in Fields fails the request.
struct PasswordBody {
  std::string password;
  template <class V>
  void Fields(V& v) {
    v("password", password);
  }
};

struct PairBody {
  std::string pairing_token;
  template <class V>
  void Fields(V& v) {
    v("pairingToken", pairing_token);
  }
};

struct CodeBody {
  std::string code;
  template <class V>
  void Fields(V& v) {
    v("code", code);
  }
};

struct GrantedSession {
  std::string token;
  core::Time expires_at;
  template <class V>
  void Fields(V& v) {
    v("token", token);
    v("expiresAt", expires_at);
  }
};

struct IssuedLaunchCode {
  std::string code;
  core::Time expires_at;
  std::string origin;
  template <class V>
  void Fields(V& v) {
    v("code", code);
    v("expiresAt", expires_at);
    v("origin", origin);
  }
};

struct LaunchToken {
  std::string token;
  template <class V>
  void Fields(V& v) {
    v("token", token);
  }
};

struct PairingInfo {
  bool enabled = false;
  bool listening = false;
  std::vector<std::string> urls;
  std::string fingerprint;
  std::string pairing_token;
  std::optional<core::Time> expires_at;
  std::string error;
  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("listening", listening);
    v("urls", urls);
    v("fingerprint", fingerprint);
    // The last three members are left out when empty: a plain GET shows neither token nor expiry,
    // while urls and fingerprint appear even when empty.
    v("pairingToken", pairing_token, core::kOmitEmpty);
    v("expiresAt", expires_at, core::kOmitEmpty);
    v("error", error, core::kOmitEmpty);
  }
};

// Counts the bytes that do not continue a UTF-8 character, which are those not of the form
// 10xxxxxx. The two bytes C3 A9 give 1: C3 is counted and A9 is not. The result means something
// only for valid UTF-8, so check that first.
size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A colon marks an IPv6 address, which needs brackets in a URL so that its own colons are not read
// as the start of the port.
std::string URLHost(const std::string& ip) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]", ip) : ip;
}

}  // namespace

AuthRoutes::AuthRoutes(Deps deps)
    : deps_(std::move(deps)),
      verify_password_([](std::string_view password, std::string_view hash) {
        return security::VerifyPassword(password, hash);
      }),
      peer_user_([](const apiutil::Access& access) -> core::Result<int64_t> {
        // This is a plain error and not ErrNoPeerOwner, so HandleLaunch refuses the request
        // instead of going on without a known owner.
        if (access.local.empty() || access.peer.empty()) {
          return core::Fail(core::Error::New("the connection's addresses are unknown"));
        }
        return platform::LookupPeerUID(access.local, access.peer);
      }),
      uid_(static_cast<int64_t>(::geteuid())) {}

// The public routes are those whose caller has no token yet; Authenticate lets them through
// without a session, so their handlers must check the credential in the body themselves. Logout
// carries neither flag and therefore needs a session.
void AuthRoutes::Register(RouteList& routes) {
  constexpr bool kLocal = true;
  constexpr bool kPublic = true;
  routes.Handle("POST", "/auth/login", Bind(this, &AuthRoutes::HandleLogin), !kLocal, kPublic);
  routes.Handle("POST", "/auth/logout", Bind(this, &AuthRoutes::HandleLogout));
  routes.Handle("POST", "/auth/pair", Bind(this, &AuthRoutes::HandlePair), !kLocal, kPublic);
  routes.Handle("POST", "/auth/launch-code", Bind(this, &AuthRoutes::HandleLaunchCode), kLocal);
  routes.Handle("POST", "/auth/launch", Bind(this, &AuthRoutes::HandleLaunch), kLocal, kPublic);
  routes.Handle("POST", "/remote/password", Bind(this, &AuthRoutes::HandleRemotePassword), kLocal);
  // Reading the state makes no link: a link is made only when the user asks for one.
  routes.Handle(
      "GET", "/remote/pairing",
      [this](apiutil::ResponseWriter& w, apiutil::Request& r) { HandlePairing(w, r, false); },
      kLocal);
  routes.Handle(
      "POST", "/remote/pairing",
      [this](apiutil::ResponseWriter& w, apiutil::Request& r) { HandlePairing(w, r, true); },
      kLocal);
}

void AuthRoutes::TooMany(apiutil::ResponseWriter& w, core::Duration retry_after) {
  double seconds = std::round(core::InSeconds(retry_after));
  // At least one second is told, as a wait of 0.3 seconds would round to 0 and invite an immediate
  // retry. The header and the message use the same number.
  int64_t n = std::max<int64_t>(1, static_cast<int64_t>(seconds));
  w.SetHeader("Retry-After", std::to_string(n));
  apiutil::WriteJSON(
      w, 429,
      apiutil::ErrorBody{"rate_limited",
                         fmt::format("too many failed attempts, retry in {} seconds", n)});
}

// The last step of login and pairing; call it only once the credential has been accepted. A
// lifetime of zero or less in the settings means the default one, not a session that is already
// over.
void AuthRoutes::GrantSession(apiutil::ResponseWriter& w, apiutil::Request& r) {
  int64_t hours = deps_.settings.Current()->api.remote.session_ttl_hours;
  core::Duration lifetime = hours > 0 ? core::Duration(std::chrono::hours(hours))
                                      : core::Duration(kDefaultSessionLifetime);
  auto made = deps_.sessions.NewSession(lifetime);
  if (!made) return Fail(r, w, made.error());
  apiutil::WriteJSON(w, 200, core::ToJson(GrantedSession{made->token, made->session.expires}));
}

// The attempt is opened before the body is read, so a locked address gets its 429 without any
// decoding or hashing. Only the exits that call Fail count against the address: an empty password,
// no password set and an unreadable stored hash do not.
void AuthRoutes::HandleLogin(apiutil::ResponseWriter& w, apiutil::Request& r) {
  const apiutil::Access& access = apiutil::AccessFrom(r);
  if (!access.remote) {
    return Fail(r, w,
                core::Annotate(core::ErrForbidden,
                               "password login is only available on the remote listener; use the "
                               "local API token"));
  }
  // HandlePair derives its key the same way, so failures at either route add up for one address.
  std::string key = ClientKey(access.peer);
  AuthState::Begun begun = deps_.sessions.Begin(key);
  if (!begun.attempt) return TooMany(w, begun.retry_after);
  Attempt& attempt = *begun.attempt;  // released on every exit by its destructor
  PasswordBody body;
  if (auto res = Decode(r, body, /*strict=*/true, /*optional=*/false); !res) {
    // Counted: a caller without a token may not have bodies read and decoded for free.
    attempt.Fail();
    return Fail(r, w, res.error());
  }
  if (body.password.empty()) return Fail(r, w, core::InvalidError("password", "required"));
  auto wrong = core::Annotate(core::ErrUnauthorized, "wrong password");
  // Checked before the stored hash is looked at: 1025 bytes get the same 401 as a wrong password,
  // with no hashing, whether or not a password is set.
  if (body.password.size() > kMaxPasswordBytes) {
    attempt.Fail();
    return Fail(r, w, wrong);
  }
  // A copy, so the check works on one hash even if the settings change meanwhile.
  std::string hash = deps_.settings.Current()->api.remote.password_hash;
  if (hash.empty()) {
    return Fail(r, w,
                core::Annotate(core::ErrForbidden,
                               "no remote password is set; set one in the desktop application"));
  }
  // Two layers: an error means the stored hash could not be used, which is not the caller's
  // failure, while a value of false means the password is wrong.
  auto matched = verify_password_(body.password, hash);
  if (!matched) {
    deps_.log.Error("api: stored remote password hash is invalid", {{"error", matched.error()}});
    return Fail(r, w, core::Error::New("the stored remote password is invalid; set it again"));
  }
  if (!*matched) {
    attempt.Fail();
    deps_.log.Info("api: remote login failed", {{"client", key}});
    return Fail(r, w, wrong);
  }
  // Settled before the session is made, so an error from NewSession does not undo the success.
  attempt.Succeed();
  GrantSession(w, r);
}

// Revokes by the session id that Authenticate put into the access, not by the token. A caller on
// the local listener gets the same 204 with nothing revoked.
void AuthRoutes::HandleLogout(apiutil::ResponseWriter& w, apiutil::Request& r) {
  const apiutil::Access& access = apiutil::AccessFrom(r);
  if (access.remote) deps_.sessions.Revoke(access.session);
  apiutil::NoContent(w);
}

void AuthRoutes::HandleRemotePassword(apiutil::ResponseWriter& w, apiutil::Request& r) {
  PasswordBody body;
  if (auto res = Decode(r, body, /*strict=*/true, /*optional=*/false); !res)
    return Fail(r, w, res.error());
  // Must come before CodePoints, which would not count stray continuation bytes.
  if (!core::ValidUtf8(body.password)) {
    return Fail(r, w, core::InvalidError("password", "must be valid UTF-8"));
  }
  if (CodePoints(body.password) < kMinPasswordChars) {
    return Fail(
        r, w, core::InvalidError("password", "must be at least {} characters", kMinPasswordChars));
  }
  if (body.password.size() > kMaxPasswordBytes) {
    return Fail(r, w,
                core::InvalidError("password", "must be at most {} bytes", kMaxPasswordBytes));
  }
  auto hash = security::HashPassword(body.password);
  if (!hash) return Fail(r, w, hash.error());
  // Sessions are revoked only after the new hash is stored; if storing fails, the old password and
  // its sessions both stay. Revoking first would sign everyone out for a change that never
  // happened.
  if (auto stored = deps_.store_password_hash(*hash); !stored) return Fail(r, w, stored.error());
  deps_.sessions.RevokeAll();
  apiutil::NoContent(w);
}

void AuthRoutes::HandlePairing(apiutil::ResponseWriter& w, apiutil::Request& r, bool make) {
  // Applied first, so that the settings and the listener state read below reflect the latest
  // change.
  deps_.apply_settings();
  core::Settings settings = deps_.settings.Get();
  PairingInfo info{.enabled = settings.api.remote.enabled,
                   .fingerprint = settings.api.remote.cert_fingerprint};
  RemoteState remote = deps_.remote_state();
  // A running listener's own fingerprint replaces the one in the settings, since a device compares
  // it with what it meets on connecting.
  if (remote.listening) info.fingerprint = remote.fingerprint;
  const std::string& failure = remote.error;
  if (remote.listening) {
    info.listening = true;
    for (const std::string& ip : deps_.reachable_ips(remote.bind)) {
      info.urls.push_back(fmt::format("https://{}:{}/", URLHost(ip), remote.port));
    }
    // A token is made only while listening. Otherwise a POST still answers 200, with the reason in
    // error and no token.
    if (make) {
      auto pairing = deps_.sessions.NewPairing();
      if (!pairing) return Fail(r, w, pairing.error());
      info.pairing_token = pairing->token;
      info.expires_at = pairing->expires;
    }
  } else if (!failure.empty()) {
    // The reasons go from the most specific to the least: a failed start is told even if remote
    // access is now disabled.
    info.error = failure;
  } else if (info.enabled) {
    info.error = "the remote listener is not running yet";
  } else {
    info.error = "remote access is disabled: enable it in the settings (api.remote.enabled)";
  }
  apiutil::WriteJSON(w, 200, core::ToJson(info));
}

void AuthRoutes::HandlePair(apiutil::ResponseWriter& w, apiutil::Request& r) {
  const apiutil::Access& access = apiutil::AccessFrom(r);
  if (!access.remote) {
    return Fail(r, w,
                core::Annotate(core::ErrForbidden,
                               "pairing is only available on the remote listener"));
  }
  AuthState::Begun begun = deps_.sessions.Begin(ClientKey(access.peer));
  if (!begun.attempt) return TooMany(w, begun.retry_after);
  Attempt& attempt = *begun.attempt;
  PairBody body;
  if (auto res = Decode(r, body, /*strict=*/true, /*optional=*/false); !res)
    return Fail(r, w, res.error());
  if (body.pairing_token.empty()) return Fail(r, w, core::InvalidError("pairingToken", "required"));
  // The length test comes first, so an oversized token never reaches ConsumePairing. Both causes
  // give one answer, which does not tell the caller which it was.
  if (body.pairing_token.size() > kMaxPairingTokenBytes ||
      !deps_.sessions.ConsumePairing(body.pairing_token)) {
    attempt.Fail();
    return Fail(r, w,
                core::Annotate(core::ErrUnauthorized, "invalid, used or expired pairing token"));
  }
  // The pairing token is spent by now; if GrantSession fails, the device needs a new one.
  attempt.Succeed();
  GrantSession(w, r);
}

void AuthRoutes::HandleLaunchCode(apiutil::ResponseWriter& w, apiutil::Request& r) {
  // The token is read from the request itself, so a request of another type leaves it empty and is
  // refused.
  auto* request = dynamic_cast<ServerRequest*>(&r);
  std::string token = request != nullptr ? BearerToken(*request) : std::string();
  // Authenticate also admits browser sessions on the local listener. This second check keeps them
  // from issuing launch codes.
  if (token.empty() || !deps_.token.Check(token)) {
    return Fail(r, w,
                core::Annotate(core::ErrUnauthorized,
                               "launch codes are issued for the local API token only"));
  }
  auto code = security::RandomToken(32);
  if (!code) return Fail(r, w, code.error());
  core::Time now = deps_.clock.Now();
  core::Time expires = now + kLaunchCodeLifetime;
  // The local token is kept with the code so that HandleLaunch can check it again. The expiry
  // stored is the one told to the caller, from a single reading of the clock.
  launch_.Add(*code, std::move(token), expires, now);
  apiutil::WriteJSON(w, 200, core::ToJson(IssuedLaunchCode{*code, expires, deps_.browser_origin()}));
}

// The owner of the connection is checked before the code is taken, so a refusal on that ground
// does not use the code up.
void AuthRoutes::HandleLaunch(apiutil::ResponseWriter& w, apiutil::Request& r) {
  CodeBody body;
  if (auto res = Decode(r, body, /*strict=*/true, /*optional=*/false); !res)
    return Fail(r, w, res.error());
  if (body.code.empty()) return Fail(r, w, core::InvalidError("code", "required"));
  auto invalid = core::Annotate(core::ErrUnauthorized, "invalid, used or expired launch code");
  if (body.code.size() > kMaxPresentedCodeBytes) return Fail(r, w, invalid);
  auto owner = peer_user_(apiutil::AccessFrom(r));
  // ErrNoPeerOwner passes on to the code check; any other lookup error refuses the launch.
  if (!owner && !core::Is(owner.error(), platform::ErrNoPeerOwner)) {
    deps_.log.Warn("api: launch code refused: the owner of the connection is unknown",
              {{"error", owner.error().Message()}});
    return Fail(r, w,
                core::Annotate(core::ErrForbidden,
                               "cannot verify that this connection belongs to your user account, "
                               "so no browser is signed in: use the command line (dovrik)"));
  }
  // The owner may still be an error here, so it is tested before its value is read.
  if (owner && *owner != uid_) {
    deps_.log.Warn("api: launch code refused: the connection belongs to another user account",
              {{"uid", *owner}});
    return Fail(r, w,
                core::Annotate(core::ErrForbidden, "this launch code belongs to another user account"));
  }
  auto token = launch_.Take(body.code, deps_.clock.Now());
  // Checking the stored token again voids a code whose local token was replaced after the code was
  // issued.
  if (!token || !deps_.token.Check(*token)) return Fail(r, w, invalid);
  // The page gets a session of this run, never the local token: a page holds it where another
  // account may stand once this daemon is gone.
  auto made = deps_.browser.NewSession(kBrowserSessionLifetime);
  if (!made) return Fail(r, w, made.error());
  apiutil::WriteJSON(w, 200, core::ToJson(LaunchToken{made->token}));
}

}  // namespace dovrik::api
