#include "protocol/ftpdl/internal/target.h"

#include <charconv>

#include "core/settings.h"
#include "core/text.h"
#include "protocol/xfer/retry.h"

namespace dovrik::ftpdl {

using core::ErrorKind;

namespace {

core::Error ProbeError(ErrorKind kind, std::string message, core::Error cause = core::Error()) {
  return core::Error(core::NewError(kind, "probe", std::move(message), std::move(cause)));
}

bool AnonymousName(std::string_view user) {
  return core::EqualFoldAscii(user, "anonymous") || core::EqualFoldAscii(user, "ftp");
}

constexpr std::string_view kAnonymousPassword = "dovrik@";

}  // namespace

std::string_view TLSModeString(TLSMode mode) {
  switch (mode) {
    case TLSMode::kImplicit:
      return "implicit";
    case TLSMode::kExplicit:
      return "explicit";
    default:
      return "none";
  }
}

core::Result<Target> ParseTarget(std::string_view raw) {
  auto parsed = xfer::ParseLink(raw, "FTP");
  if (!parsed) return core::Fail(parsed.error());
  Target t;
  t.u = std::move(*parsed);
  std::string scheme = core::AsciiLower(t.u.scheme);
  if (scheme == "ftp") {
    t.tls = TLSMode::kNone;
  } else if (scheme == "ftps") {
    t.tls = TLSMode::kImplicit;
  } else {
    return core::Fail(ProbeError(ErrorKind::kUnsupported, "not an ftp:// or ftps:// URL"));
  }
  t.host = t.u.Hostname();
  if (t.host.empty()) {
    return core::Fail(ProbeError(ErrorKind::kInvalidInput, "missing host in FTP URL"));
  }
  std::string port = t.u.Port();
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    core::Error cause;
    if (ec != std::errc() || end != port.data() + port.size()) {
      cause = core::Errorf("parsing {}: value out of range", core::Quote(port));
    } else if (value < 1 || value > 65535) {
      cause = core::Errorf("port {} out of range 1-65535", value);
    }
    if (cause) return core::Fail(ProbeError(ErrorKind::kInvalidInput, "invalid port in FTP URL", cause));
    t.port = std::to_string(value);
    t.port_set = true;
  }
  if (core::EqualFoldAscii(t.u.Query().Get("tls"), "explicit")) t.explicit_tls = true;

  std::string escaped = t.u.EscapedPath();
  if (escaped.starts_with("/")) escaped.erase(0, 1);
  std::string lower = core::AsciiLower(escaped);
  if (auto mark = lower.rfind(";type="); mark != std::string::npos &&
                                          escaped.find('/', mark) == std::string::npos) {
    escaped.resize(mark);
  }
  t.is_dir = escaped.empty() || escaped.ends_with("/");
  auto decoded = core::PathUnescape(escaped);
  if (!decoded) {
    return core::Fail(ProbeError(ErrorKind::kInvalidInput, "invalid path in FTP URL", decoded.error()));
  }
  if (decoded->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return core::Fail(ProbeError(ErrorKind::kInvalidInput, "invalid characters in FTP path"));
  }
  t.path = std::move(*decoded);
  if (t.path.size() > 1 && t.path.ends_with("/")) t.path.pop_back();
  return t;
}

void Target::Finalize(std::string_view credential_tls) {
  if (explicit_tls || core::EqualFoldAscii(credential_tls, "explicit")) tls = TLSMode::kExplicit;
  if (!port_set) port = tls == TLSMode::kImplicit ? "990" : "21";
}

std::string Target::Addr() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string Target::Resource() const {
  std::string out = "ftp://";
  if (u.user && !u.user->username.empty()) {
    out += core::Userinfo::User(u.user->username).String() + "@";
  }
  return out + Addr() + "/" + path;
}

std::string EntryURL(const Target& target, std::string_view name, bool is_dir) {
  core::URL u = target.u;
  if (u.user && !u.user->username.empty()) {
    u.user = core::Userinfo::User(u.user->username);
  } else {
    u.user.reset();
  }
  std::string escaped = u.EscapedPath();
  if (escaped.empty()) escaped = "/";
  if (!escaped.ends_with("/")) escaped += "/";
  escaped += core::PathEscape(name);
  if (is_dir) escaped += "/";
  if (!u.SetPath(escaped)) return "";
  u.fragment.clear();
  u.raw_fragment.clear();
  return u.String();
}

core::Result<Auth> ResolveAuth(const core::Context& ctx, const core::Env& env, Target& target,
                               std::string_view credential_id) {
  auto found = xfer::LookupCredential(ctx, env, target.u.String(), credential_id,
                                      {core::CredentialType::kBasic}, "FTP");
  if (!found) return core::Fail(found.error());
  std::optional<core::Credential> cred = std::move(found->cred);
  const bool by_host = found->by_host;
  std::string cred_tls;
  if (cred) {
    if (auto it = cred->extra.find("tls"); it != cred->extra.end()) cred_tls = it->second;
  }
  target.Finalize(cred_tls);

  Auth auth;
  bool require_tls = core::DefaultSettings("").security.require_https_for_credentials;
  if (env.settings) {
    if (auto s = env.settings()) require_tls = s->security.require_https_for_credentials;
  }
  if (cred && by_host && target.tls == TLSMode::kNone && require_tls) {
    cred.reset();
    auth.withheld = true;
  }

  const std::string link_user = target.u.user ? target.u.user->username : "";
  if (!link_user.empty()) {
    auth.user = link_user;
    auth.source = "url";
    if (target.u.user->password_set) {
      auth.pass = target.u.user->password;
      auth.withheld = false;
    } else if (cred && (cred->username.empty() || cred->username == link_user)) {
      auth.pass = cred->secret;
      auth.source = "credential";
    }
    if (AnonymousName(link_user)) {
      auth.anonymous = true;
      if (auth.pass.empty()) auth.pass = kAnonymousPassword;
    }
  } else if (cred && !cred->username.empty()) {
    auth.user = cred->username;
    auth.pass = cred->secret;
    auth.source = "credential";
  } else {
    auth.user = "anonymous";
    auth.pass = kAnonymousPassword;
    auth.anonymous = true;
    auth.source = "anonymous";
  }
  return auth;
}

core::Error HintedError(const core::Error& err, const Auth& auth) {
  if (!auth.withheld) return err;
  auto te = core::As<core::TaskError>(err);
  if (!te || te->kind != ErrorKind::kAuthRequired) return err;
  auto copy = std::make_shared<core::TaskError>(*te);
  copy->message +=
      " (a stored credential for this host was not sent over unencrypted FTP "
      "(security.requireHttpsForCredentials): use ftps:// or ?tls=explicit, or select the "
      "credential for the task)";
  return core::Error(copy);
}

}  // namespace dovrik::ftpdl
