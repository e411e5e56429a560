// Reading ftp:// and ftps:// links (host, port, remote path, directory or file, TLS mode) and
// choosing the login an FTP session sends: from the link, from the credential store or the
// anonymous login. Also the two link forms derived from a target: the resource identity kept in
// resume state and the link of one directory entry. Plain values and functions without state:
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/errors.h"
#include "core/services.h"
#include "core/url.h"
#include "protocol/xfer/conn.h"

namespace dovrik::ftpdl {

enum class TLSMode { kNone = 0, kImplicit = 1, kExplicit = 2 };

// "none", "implicit", "explicit" (the values of the task meta key "tls").
std::string_view TLSModeString(TLSMode mode);

struct Target {
  core::URL u;        // the link as parsed, user information and query included
  std::string host;   // without brackets
  std::string port;   // decimal text
  std::string path;   // decoded, without the leading "/" and one trailing "/"
  bool is_dir = false;
  TLSMode tls = TLSMode::kNone;
  bool port_set = false;
  bool explicit_tls = false;  // the link asked for "?tls=explicit"
  xfer::DialContextFunc dial;  // set by the downloader for the task's proxy

  // Settles the TLS mode and the default port once the credential's extra "tls" is known.
  void Finalize(std::string_view credential_tls);
  // "host:port", the host in brackets when it holds ":".
  std::string Addr() const;
  // "ftp://[user@]addr/path": the identity kept in resume state, never with a password and the
  // same for every TLS mode.
  std::string Resource() const;
};

// Refusals are task errors with op "probe": invalid_input ("invalid FTP URL", "missing host in
// FTP URL", "invalid port in FTP URL", "invalid path in FTP URL", "invalid characters in FTP
// path") and unsupported ("not an ftp:// or ftps:// URL").
core::Result<Target> ParseTarget(std::string_view raw);

// The link of one entry of the target's directory: the user name without password, the name
// escaped as one path segment, "/" after a directory, the query kept; "" when it cannot be built.
std::string EntryURL(const Target& target, std::string_view name, bool is_dir);

struct Auth {
  std::string user;
  std::string pass;
  bool anonymous = false;
  std::string source;     // "url", "credential" or "anonymous"
  bool withheld = false;  // a stored credential of the host was kept off a connection without TLS
};

// The login for target (finalized here) with the task's credential id (may be empty). A stored
// credential found for the host is withheld over plain FTP while
// security.requireHttpsForCredentials is on; one named by id never is.
core::Result<Auth> ResolveAuth(const core::Context& ctx, const core::Env& env, Target& target,
                               std::string_view credential_id);

// A refused login (auth_required) of a withheld credential with a hint on how to send it; other
// errors unchanged.
core::Error HintedError(const core::Error& err, const Auth& auth);

}  // namespace dovrik::ftpdl
